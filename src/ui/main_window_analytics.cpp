// Analytics settings: the analytics pane and the properties panel, applied to the selected view
// (copied to its videos) or the selected videos. Every video receives its own copy, so a later
// change to one of them leaves the others as they were.

#include <QMessageBox>
#include <QPushButton>

#include "core/edit_target.h"
#include "ui/analytics_pane.h"
#include "ui/main_window.h"
#include "ui/polygon_editor.h"
#include "ui/project_pane.h"
#include "ui/properties_panel.h"
#include "utils/logging.h"

namespace casemire::ui {

namespace {

// Routes edits from the analytics pane and the properties panel to whatever is selected, and
// reloads the pane and the scope texts when the selection changes. Both handlers that apply
// settings look at current_view first: with a view, the change goes through the store functions
// along with the answer from _keep_members_own; without one, it is written straight into the maps
// of selected_videos. Clicking an analytic can itself add a disabled record, so merely looking at
// one may modify the case. Answers to the replace-or-keep question are remembered in
// own_settings_answers_ until the selection changes.
auto logger()
{
    static auto l = logging::get_logger("ui.main_window");
    return l;
}

QString q(const std::string &text)
{
    return QString::fromStdString(text);
}

// The name the analytics pane shows for an analytic; its id when the catalogue has none.
QString analytic_name(const std::string &analytic_id)
{
    const AvailableAnalytic *analytic = find_available_analytic(analytic_id);
    return q(analytic ? analytic->name : analytic_id);
}

// The record of `analytic_id` in `map`; a disabled one with the catalogue's defaults is added
// first when the map has none.
AnalyticConfig &record_for(AnalyticsConfigMap &map, const std::string &analytic_id, bool &added)
{
    added = false;
    if (AnalyticConfig *existing = find_analytic(map, analytic_id))
        return *existing;
    added = true;
    map.emplace_back(analytic_id, seeded_analytic_config(analytic_id, false));
    // The reference points into the map itself, so treat it as valid only until the map is next
    // changed.
    return map.back().second;
}

} // namespace

void MainWindow::_connect_analytics_signals()
{
    connect(analytics_pane_, &AnalyticsPane::analytic_clicked, this,
            &MainWindow::_on_analytic_clicked);
    connect(analytics_pane_, &AnalyticsPane::config_changed, this,
            &MainWindow::_on_analytics_config_changed);
    connect(properties_panel_, &PropertiesPanel::properties_changed, this,
            &MainWindow::_on_analytic_properties_changed);

    // Connected after the video handlers, so the window's selection is already the new one.
    const auto selection_changed = [this] {
        // An answer to "replace or keep" holds for one selection only; without this, a choice made
        // for one view would silently decide for the next.
        own_settings_answers_.clear();
        _show_target_analytics();
        _update_edit_scope();
        // The change handlers read the selection when the signal arrives, so a form left open from
        // the previous selection would write its values into the new one.
        properties_panel_->clear();
    };
    connect(project_pane_, &ProjectPane::video_selected, this, selection_changed);
    connect(project_pane_, &ProjectPane::view_selected, this, selection_changed);
    // Videos moved into a view take over its map; a new or reopened case has no selection.
    connect(project_pane_, &ProjectPane::move_videos_to_view_requested, this, [this] {
        // Unlike a selection change, this keeps the remembered answers and the open properties
        // form.
        _show_target_analytics();
        _update_edit_scope();
    });
    // The scope text contains the view's name, so a rename only has to rebuild that text.
    connect(project_pane_, &ProjectPane::view_renamed, this, &MainWindow::_update_edit_scope);
    connect(this, &MainWindow::project_changed, this, selection_changed);
}

// Loads the pane from the edit target's stored map, the view's before the video's; with no target
// the pane gets an empty map, so nothing of the last selection stays visible.
void MainWindow::_show_target_analytics()
{
    const EditTarget target = edit_target_for(current_view, current_video);
    if (target.view)
        analytics_pane_->set_video_config(target.view->analytics_config);
    else if (target.video)
        analytics_pane_->set_video_config(target.video->analytics_config);
    else
        analytics_pane_->set_video_config({});
}

// Builds one text for both panes, then replaces it for the analytics pane when several videos are
// selected. With three videos selected and no view, the polygon editor still names the single
// target video while the analytics pane says "Editing the 3 selected videos". Without a project
// both receive an empty text.
void MainWindow::_update_edit_scope()
{
    QString text;
    const EditTarget target = edit_target_for(current_view, current_video);
    if (project && target.view) {
        const std::size_t members = project->get_videos_in_view(target.view->id).size();
        text = tr("Editing View '%1': reaches all its %2 video(s)")
                   .arg(q(target.view->name))
                   .arg(members);
    } else if (project && target.video) {
        const ViewPtr view = project->get_view_for_video(target.video->id);
        text = view ? tr("Editing video '%1' only (its own, not View '%2')")
                          .arg(q(target.video->name), q(view->name))
                    : tr("Editing video '%1'").arg(q(target.video->name));
    } else if (project) {
        text = tr("Select a video or a view to edit its settings");
    }
    polygon_editor_->set_scope(text);
    // Analytics ticked with several videos selected reach all of them.
    if (project && !target.view && selected_videos.size() > 1)
        text = tr("Editing the %1 selected videos").arg(selected_videos.size());
    analytics_pane_->set_scope(text);
}

// Returns true when the videos listed in `own` are to keep their settings. An empty list needs no
// question and gives false.
bool MainWindow::_keep_members_own(const View &view, const std::vector<VideoPtr> &own,
                                   const QString &what)
{
    if (own.empty())
        return false;
    // The label doubles as the key: ticking an analytic and then editing its properties both ask
    // about "analytics", so the user is asked once per selection, while another label gets its own
    // question.
    if (const auto answered = own_settings_answers_.find(what);
        answered != own_settings_answers_.end())
        return answered->second;
    QStringList names;
    for (const VideoPtr &video : own)
        names << q(video->name);
    // All four values go into a single arg() call, which fills the places in one pass, so a name
    // containing "%1" is shown as it stands.
    QMessageBox box(QMessageBox::Question, tr("Replace Videos' Own Settings?"),
                    tr("%1 video(s) of View '%2' have %3 of their own: %4.\n\n"
                       "Replace them with the view's, or keep their own and change the view and "
                       "its other videos only?")
                        .arg(QString::number(own.size()), q(view.name), what, names.join(", ")),
                    QMessageBox::NoButton, this);
    QPushButton *replace = box.addButton(tr("Replace"), QMessageBox::DestructiveRole);
    QPushButton *keep = box.addButton(tr("Keep Their Own"), QMessageBox::AcceptRole);
    box.setDefaultButton(keep);
    box.exec();
    // Only a click on Replace overwrites; however else the box ends, the videos keep their own
    // settings.
    const bool keep_own = box.clickedButton() != replace;
    own_settings_answers_[what] = keep_own;
    logger()->info("View '{}': {} of {} member(s) {}", view.name, what.toStdString(), own.size(),
                   keep_own ? "kept" : "replaced");
    return keep_own;
}

void MainWindow::_on_analytic_clicked(const QString &analytic_id)
{
    const std::string id = analytic_id.toStdString();
    const EditTarget target = edit_target_for(current_view, current_video);
    if (!project || !target) {
        _show_status(tr("Select a video first to configure analytics"));
        return;
    }
    AnalyticsConfigMap &map =
        target.view ? target.view->analytics_config : target.video->analytics_config;
    bool added = false;
    // With a view selected, only the view's map gains the record here; its videos are not touched
    // until a change is applied.
    const AnalyticConfig &record = record_for(map, id, added);
    properties_panel_->set_analytic(analytic_id, record);
    if (added) {
        // A disabled record changes nothing a run does, but it is part of the case now.
        project->is_modified = true;
        update_title();
        analytics_pane_->set_video_config(map);
    }
    if (target.view)
        _show_status(
            tr("Configuring: %1 (View '%2')").arg(analytic_name(id), q(target.view->name)));
    else
        _show_status(tr("Configuring: %1").arg(analytic_name(id)));
}

void MainWindow::_on_analytics_config_changed(const AnalyticsConfigMap &config)
{
    if (!project)
        return;
    if (current_view) {
        // The user is asked before the view is changed, since the store call needs the answer.
        const bool keep = _keep_members_own(
            *current_view, members_with_own_analytics(*project, *current_view), tr("analytics"));
        const std::vector<VideoPtr> members =
            store_view_analytics(*project, *current_view, config, keep);
        update_title();
        _show_status(tr("Applied analytics to View '%1' (%2 videos)")
                         .arg(q(current_view->name))
                         .arg(members.size()));
        logger()->info("Applied analytics to View '{}' ({} videos)", current_view->name,
                       members.size());
        return;
    }
    if (selected_videos.empty())
        return;
    // The whole map is replaced, not merged: records a video had that are absent from `config` are
    // gone afterwards.
    for (const VideoPtr &video : selected_videos)
        video->analytics_config = config;
    project->is_modified = true;
    update_title();
    if (selected_videos.size() > 1)
        _show_status(tr("Applied analytics to %1 videos").arg(selected_videos.size()));
}

// Applies one analytic's settings and leaves the other records alone. Without a view, it reaches
// the selected videos that already have the analytic, plus the current video in either case.
void MainWindow::_on_analytic_properties_changed(const QString &analytic_id,
                                                 const AnalyticConfig &config)
{
    if (!project)
        return;
    const std::string id = analytic_id.toStdString();
    const QString name = analytic_name(id);
    if (current_view) {
        const bool keep = _keep_members_own(
            *current_view, members_with_own_analytics(*project, *current_view), tr("analytics"));
        const std::vector<VideoPtr> members =
            store_view_analytic(*project, *current_view, id, config, keep);
        update_title();
        _show_status(tr("Applied %1 to View '%2' (%3 videos)")
                         .arg(name, q(current_view->name))
                         .arg(members.size()));
        _show_target_analytics();
        return;
    }
    std::size_t changed = 0;
    for (const VideoPtr &video : selected_videos) {
        const bool is_current = current_video && video->id == current_video->id;
        // With A (current), B and C selected and only B holding the analytic, A and B are written,
        // `changed` ends at 2 and C stays without it.
        if (find_analytic(video->analytics_config, id) || is_current) {
            analytic_entry(video->analytics_config, id) = config;
            ++changed;
        }
    }
    if (current_video && changed == 0) {
        // The current video is always among the selected ones; this covers a selection emptied
        // while the form stayed open.
        analytic_entry(current_video->analytics_config, id) = config;
        ++changed;
    }
    // Reached with zero when there is no current video and no selected one has the analytic;
    // leaving here keeps the case from being marked modified.
    if (changed == 0)
        return;
    project->is_modified = true;
    update_title();
    if (changed > 1)
        _show_status(tr("Applied %1 changes to %2 videos").arg(name).arg(changed));
    else
        _show_status(tr("Applied changes to %1").arg(name));
    // This edit came from the properties panel, so the pane has to be given the stored map again;
    // in _on_analytics_config_changed the pane sent the map itself.
    _show_target_analytics();
}

} // namespace casemire::ui
