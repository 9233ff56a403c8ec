#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QIcon>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include "core/case_lock.h"
#include "core/case_save.h"
#include "core/project.h"
#include "core/settings.h"
#include "ui/icon_tint.h"

namespace cv {
class Mat;
}

class QAction;
class QActionGroup;
class QCloseEvent;
class QDialog;
class QMenu;
class QMessageBox;
class QSplitter;
class QTimer;

namespace casemire {
struct CustodyHead;
struct IntegrityReport;
struct AnalysisImportRead;
struct AnalysisProgress;
class AnalysisController;
class AnalysisJobQueue;
enum class PlaybackState : int;
namespace report {
struct PackageOutcome;
}
} // namespace casemire

namespace casemire::ui {

class AnalyticsPane;
class AnalysisProgressDialog;
class CaseEventsReview;
class CustodyController;
struct FingerprintOutcome;
class IntegrityReportDialog;
class EventsPane;
class HotFramesGraph;
class MultiCameraReview;
class PlaybackControls;
class RunProgressBar;
class PolygonEditor;
class ProjectPane;
class PropertiesPanel;
class RedactionTool;
class VideoPlayerWidget;

// The application's single top-level window. It owns the open case, its own copy of the user's
// settings, every pane, the analysis controller and job queue, and the auto-save timer; panes
// only show the case and report requests, which the window's handlers carry out on the model.
//
// The window is split by concern: construction, menus, theme and routing live in
// main_window.cpp, the case lifecycle in main_window_lifecycle.cpp, and each group of pane
// handlers in its own main_window_<concern>.cpp.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    static constexpr const char *APP_TITLE = "Veltrane Casemire";
    static constexpr const char *PROJECT_FILTER = "Veltrane Casemire Projects (*.vtvproj)";
    static constexpr int AUTO_SAVED_MESSAGE_MS = 3000;
    // The least height of a pane in the left column (it scrolls below that).
    static constexpr int MIN_PANE_HEIGHT = 60;

    // Every menu entry, for the handlers that enable, check or trigger them.
    struct MenuActions
    {
        QAction *new_project = nullptr;
        QAction *open_project = nullptr;
        QMenu *recent_projects = nullptr;
        QAction *save = nullptr;
        QAction *save_as = nullptr;
        QAction *close_case = nullptr;
        QAction *properties = nullptr;
        QAction *verify_integrity = nullptr; // chain of custody
        QAction *export_report = nullptr;
        QAction *export_package = nullptr;
        QAction *add_videos = nullptr;
        QAction *import_nvr = nullptr;
        QAction *import_analysis = nullptr;
        QAction *exit = nullptr;
        QAction *run_analysis = nullptr;
        QAction *stop_analysis = nullptr;
        QAction *draw_aoi = nullptr;
        QAction *requery = nullptr; // a new question of the motion index
        QAction *enhance = nullptr;
        QAction *dark_theme = nullptr;
        QAction *light_theme = nullptr;
        QAction *play_pause = nullptr;
        QAction *stop = nullptr;
        QAction *step_forward = nullptr;
        QAction *step_backward = nullptr;
        QAction *reverse = nullptr;
        QAction *loop = nullptr;
        QAction *speed_up = nullptr;
        QAction *speed_down = nullptr;
        QAction *about = nullptr;
    };

    // The toolbar's own actions. They carry no shortcuts: each key belongs to its menu entry
    // alone, so a key press runs its command exactly once.
    struct ToolbarActions
    {
        QAction *new_project = nullptr;
        QAction *open_project = nullptr;
        QAction *save = nullptr;
        QAction *add_video = nullptr;
        QAction *run = nullptr;
        QAction *stop = nullptr;
        QAction *enhance = nullptr;
    };

    // `resources_dir` replaces the application's resources directory (style sheets, icon); tests
    // point it at a copy with files missing. Empty means the installed resources.
    explicit MainWindow(QWidget *parent = nullptr, const QString &resources_dir = {});
    ~MainWindow() override;

    // ---- Shell, theme and icons (main_window.cpp) --------------------------------------------

    // "dark" or "light" from any stored theme name; "dark" for anything else.
    static QString normalise_theme(const QString &theme);
    // Whether the toolbar icon of `key` is drawn tinted in `theme` on `platform`: only in the
    // dark theme, never on macOS (its toolbar icons already suit dark backgrounds), and on
    // Windows only for "run" and "stop" (its file icons are coloured and read well as they are).
    static bool toolbar_icon_tinted(const QString &key, const QString &theme,
                                    IconPlatform platform);
    // The icon of a registered toolbar key in the current theme; an empty icon for unknown keys.
    QIcon toolbar_icon(const QString &key);

    // The View menu's theme choice: applies styles/<theme>.qss and stores the theme.
    void set_theme(const QString &theme);
    // Makes the window's own parts (playback controls, toolbar icons) follow `theme`.
    void apply_theme(const QString &theme);
    // "{*}{name} - Veltrane Casemire", with " [Read-Only]" after the name while another holds the
    // case; also enables "Properties..." and "Close Case" exactly while a case is open.
    void update_title();
    void show_about();

    const std::shared_ptr<Project> &current_project() const { return project; }
    const Settings &app_settings() const { return settings; }
    // Writes `settings` to its file, on the saver's thread.
    void save_settings() { settings_saver_.save(settings); }
    SettingsSaver &settings_saver() { return settings_saver_; }
    // The thread that frees the cases this window let go of (one, below the interface thread).
    QThreadPool &case_release_pool() { return case_release_pool_; }
    const QString &theme() const { return _theme; }
    const QString &resources_dir() const { return resources_dir_; }
    const MenuActions &menu_actions() const { return menu_; }
    const ToolbarActions &toolbar_actions() const { return toolbar_; }
    AnalysisController *analysis_controller() const { return _analysis_controller; }
    AnalysisJobQueue *job_queue() const { return _job_queue; }
    QTimer *auto_save_timer() const { return _auto_save_timer; }
    ProjectPane *project_pane() const { return project_pane_; }
    PlaybackControls *playback_controls() const { return playback_controls_; }
    VideoPlayerWidget *video_player() const { return video_player_; }
    PolygonEditor *polygon_editor() const { return polygon_editor_; }
    AnalyticsPane *analytics_pane() const { return analytics_pane_; }
    PropertiesPanel *properties_panel() const { return properties_panel_; }
    // The status bar's progress, time left and Stop button of a single run.
    RunProgressBar *run_progress() const { return run_progress_; }

    // ---- Case lifecycle (main_window_lifecycle.cpp) -------------------------------------------

    void new_project();
    void open_project();
    // Loads a case file and makes it the open case; keeps the current one and reports when the
    // file cannot be read. No discard question: callers ask it first.
    bool open_project_file(const QString &file_path);
    void open_recent_project(const QString &file_path);
    void save_project();
    void save_project_as();
    void show_project_properties();
    // "Close Case": asks about unsaved changes, then leaves the window without a case (its
    // lock released). Refused while an analysis runs on it.
    void close_project();
    // One tick of the auto-save clock.
    void auto_save();
    void update_recent_menu();
    // The "Unsaved Changes" question before the open case is replaced; true to go on.
    bool ask_discard_changes();
    // True when the open case is in use elsewhere (another window or instance holds its lock):
    // it is shown, but saving over it is refused; Save As to another file is allowed.
    bool is_read_only() const { return read_only_; }

    // ---- Videos, views and playback (main_window_videos.cpp) ----------------------------------

    // The selection the handlers work on: the video in the player, the videos chosen in the
    // project pane, and the view whose defaults are being edited (null when none).
    const VideoPtr &get_current_video() const { return current_video; }
    const std::vector<VideoPtr> &get_selected_videos() const { return selected_videos; }
    const ViewPtr &get_current_view() const { return current_view; }

    // The file dialog of "Add Video Files...".
    void add_video_files();
    // Files dropped on the project pane; an empty list opens the file dialog instead.
    void add_dropped_videos(const QStringList &paths);
    // True while added files are being checked before they join the case.
    bool is_adding_videos() const { return videos_being_checked_ > 0; }
    // Asks for a name and adds a view, then moves `members` into it (none: an empty view).
    // Null when there is no case or the user cancelled.
    ViewPtr create_view(const std::vector<VideoPtr> &members = {});
    // Into `view`, or out of every view when it is null; members take over the view's defaults.
    void move_videos_to_view(const std::vector<VideoPtr> &videos, const ViewPtr &view);
    void remove_view(const ViewPtr &view, bool remove_videos);
    // Selects the video (opening it in the player) and goes to `frame` once it is open; false
    // when the video is not in the case.
    bool show_video_at(const std::string &video_id, int frame);
    void toggle_play_pause();
    void stop_playback();
    void step_forward();
    void step_backward();
    void set_reverse_mode(bool reverse);
    void set_loop_mode(bool loop);
    void speed_up();
    void speed_down();

    // ---- Areas of interest (main_window_aoi.cpp) -----------------------------------------------

    void start_drawing_area();

    // ---- Analysis runs (main_window_analysis.cpp) ----------------------------------------------

    void run_analysis();
    // Opens the dialog that asks the current video's motion index a new area and threshold.
    void requery_motion_index();
    void stop_analysis();
    // The project pane's request for one video, a view's members or every video.
    void run_analysis_on(const std::vector<VideoPtr> &videos);
    // Stops the runs of videos that are no longer part of the case (their results are
    // discarded; a batch goes on with its other videos).
    void stop_runs_of_removed_videos();
    // The progress dialog of the batch under way; null when none is shown.
    AnalysisProgressDialog *analysis_progress_dialog() const;
    // Number of the picture the live preview of the run under way shows (-1: none yet).
    std::int64_t analysis_preview_frame() const;

    // ---- Importing analysis results (main_window_analysis_import.cpp) -------------------------

    // "Import Analysis Results...": asks for result files of the headless analyzer.
    void import_analysis_results();
    // Imports the given result files in the background; each is matched to a case video by its
    // content and stored as a run of that video; refusals are reported together at the end.
    void import_analysis_results_from(const QStringList &files);
    bool is_importing_results() const;

    // ---- Recorder import (main_window_nvr.cpp) -------------------------------------------------

    void import_from_nvr();

    // ---- Image enhancement (main_window_enhance.cpp) -------------------------------------------

    void enhance_image();

    // ---- Chain of custody (main_window_custody.cpp) -------------------------------------------

    // "Verify Case Integrity...": re-hashes every video against its fingerprint, checks the case
    // log's chain and shows the report.
    void verify_case_integrity();
    // Fingerprints a video that has just entered the case, in the background, and records it in
    // the case log as `action` (custody_action::VIDEO_ADDED, RECORDER_IMPORT) with `extra` added
    // to the record's details.
    void fingerprint_new_video(const VideoPtr &video, const std::string &action,
                               const Json &extra = Json::object());
    // Appends one record to the open case's log (time, user, version and chain link are filled
    // in) on the log's own thread, in the order given; false without a case file. A record that
    // cannot be written is reported in the status bar.
    bool record_custody(std::string_view action, const Json &details = Json::object());
    CustodyController *custody_controller() const;
    // The report of the last verification and the notice of the last opening; null once closed.
    IntegrityReportDialog *integrity_report_dialog() const;
    QMessageBox *custody_notice() const;

    // ---- Several cameras on one wall clock (multicam_review.cpp) ------------------------------
    MultiCameraReview *multicam_review() const { return multicam_review_; }

    // ---- Case report and disclosure package (main_window_report.cpp) -------------------------

    // "Export Case Report...": the report as HTML and PDF in the case's reports folder, made in
    // the background with progress and cancel.
    void export_case_report();
    // "Export Disclosure Package...": asks what goes in and where, then makes the package in the
    // background.
    void export_disclosure_package();
    // A report or a package is being made.
    bool is_making_disclosure() const;
    // The progress window of the report or package under way; null when none.
    QDialog *disclosure_progress() const;

    // ---- Incidents, tracks and events of every video (case_events_review.cpp) -----------------
    CaseEventsReview *case_events() const { return case_events_; }
    // ---- Redacted copies (redaction_tool.cpp) --------------------------------------------------
    RedactionTool *redaction_tool() const { return redaction_tool_; }

    // ---- Events and clip export (main_window_events.cpp) --------------------------------------

    EventsPane *events_pane() const { return events_pane_; }
    HotFramesGraph *hotframes_graph() const { return hotframes_graph_; }
    // An event a run found: into the case, and into the events pane and the graph when it is of
    // the video shown.
    void add_found_event(const EventPtr &event);
    // How far a run has analysed `video_id`: the graph shades that part when it is shown.
    void show_analysis_progress(const std::string &video_id, std::int64_t frame);
    // Cuts clips of `events` of the current video (the events pane's "Export Video"): one asks
    // for a file, several for a folder; the clips are written in the background.
    void export_event_clips(const std::vector<EventPtr> &events, double seconds_before,
                            double seconds_after, double fps);
    bool is_exporting_clips() const;
    // The progress window of the clip export under way; null when none.
    QDialog *clip_export_progress() const;

signals:
    // After a case is created or opened and after its properties change.
    void project_changed(std::shared_ptr<casemire::Project> project);
    // After files given to the case have been checked: how many joined it (their fingerprints
    // are then under way) and how many were refused.
    void videos_added(int added, int refused);
    // After a selection in the project pane; null when nothing is selected.
    void video_selected(casemire::VideoPtr video);

protected:
    // Asks about unsaved changes, then releases the playback engine.
    void closeEvent(QCloseEvent *event) override;

private:
    // main_window.cpp
    void _setup_auto_save();
    void _create_layout();
    // The window's size and place, its splitters, Show Detections and the clip settings, kept in
    // the settings from one start to the next (saved when the window closes).
    void _restore_window_state();
    void _save_window_state();
    void _create_menus();
    void _create_toolbar();
    void _create_status_bar();
    void _connect_signals();
    // The direct connections between the player, its controls and the polygon editor, and the
    // player's and editor's reports to the handlers below.
    void _connect_playback_signals();
    // `icon_name` in the freedesktop naming scheme (see app_icon).
    QAction *_add_toolbar_action(const QString &key, const QString &text, const QString &icon_name,
                                 const QString &tooltip);
    void _check_theme_entry(const QString &theme);
    void _show_status(const QString &message, int timeout_ms = 0);

    // main_window_lifecycle.cpp
    // Makes `project` the open case (or none) and resets what was selected in the old one.
    void _install_project(std::shared_ptr<Project> new_project);
    // Frees the case _install_project replaced off this thread; called once the panes hold the
    // new case.
    void _free_replaced_case();
    // Adds a case file to the recent list, saves the settings and rebuilds the submenu.
    void _remember_project_file(const QString &file_path);
    // Takes the lock of the case file `file_path` for this window (dropping the one held before);
    // false when another holder has it.
    bool _lock_case_file(const QString &file_path);
    // The file a Save As writes for the name the user typed: the extension appended unless the
    // name ends with it (a dot elsewhere in the name is not an extension of ours).
    static QString _save_as_file_name(const QString &typed);

    // main_window_videos.cpp: adds the files the media layer can show as footage (checked in
    // the background), refuses the others with their reasons.
    void _add_checked_videos(const QStringList &files, bool dropped);
    int videos_being_checked_ = 0;

    // main_window_videos.cpp: the project pane's reports.
    void _on_video_removed(const VideoPtr &video);
    void _on_videos_selection_changed(const std::vector<VideoPtr> &videos);
    void _on_video_selected(const VideoPtr &video);
    void _on_view_selected(const ViewPtr &view);
    void _on_view_renamed(const ViewPtr &view);
    // Starts loading `video` into the player, with its stored facts as hints; the player answers
    // with video_loaded (see _on_video_ready) or video_load_failed (see _on_video_load_failed).
    void _load_into_player(const VideoFile &video);
    // Drops the selection's hold on videos that are no longer part of the case.
    void _forget_removed_videos();
    // Whether the player's reports are about `video` (and not about a clip still open from an
    // earlier selection).
    bool _player_shows(const VideoFile &video, const QString &path) const;

    // main_window_videos.cpp: the player's reports.
    void _on_video_ready(const QString &path);
    // Writes the player's measured facts (count, rate, duration, size) into the current video
    // when the player shows it; false when it shows another file or has measured nothing.
    bool _take_measured_facts(const QString &path);
    void _on_video_load_failed(const QString &path);
    void _on_frame_count_updated(int total_frames);
    void _on_playback_state_changed(casemire::PlaybackState state);

    // main_window_aoi.cpp: the areas of interest of a new selection.
    void _show_video_areas(const VideoFile &video);
    // A view's defaults go to the editor; `backdrop` is the member the player is about to show.
    void _show_view_areas(const View &view, const VideoPtr &backdrop);
    void _clear_areas_shown();

    // main_window_aoi.cpp: stores the edited areas in the edit target (asking first whether a
    // view's members keep areas of their own); false when nothing was stored.
    bool _store_areas(const std::vector<Polygon> &polygons);

    // main_window_aoi.cpp: the polygon editor's and the player's polygon reports.
    void _on_drawing_mode_changed(bool drawing);
    void _on_polygons_changed(const std::vector<casemire::Polygon> &polygons);
    void _on_editing_mode_changed(bool editing, const QString &polygon_id);
    void _on_polygon_point_added(int x, int y);
    void _on_polygon_drawing_finished();
    void _on_vertex_moved(const QString &polygon_id, int vertex_index, int x, int y);
    void _on_vertex_deleted(const QString &polygon_id, int vertex_index);
    void _on_vertex_inserted(const QString &polygon_id, int edge_index, int x, int y);
    void _on_editing_finished();

    // main_window_analytics.cpp: the analytics pane's and the properties panel's reports.
    void _on_analytic_clicked(const QString &analytic_id);
    void _on_analytics_config_changed(const AnalyticsConfigMap &config);
    void _on_analytic_properties_changed(const QString &analytic_id, const AnalyticConfig &config);
    // The analytics pane shows the map of the edit target (the view, else the current video).
    void _show_target_analytics();
    // The panes' lines saying whose areas and analytics are being edited.
    void _update_edit_scope();
    // Whether a change to `view`'s `what` ("areas of interest", "analytics") keeps the settings
    // of the members in `own` that have their own: asked once per selection of the view (the
    // answer holds until another selection), and false when no member has its own.
    bool _keep_members_own(const View &view, const std::vector<VideoPtr> &own, const QString &what);
    // The answers given for the view selected now, by `what`.
    std::map<QString, bool> own_settings_answers_;

    // main_window_custody.cpp: called by the case lifecycle and the video handlers.
    void _custody_setup();
    // Stops the hashing of the case being replaced.
    void _custody_case_closing();
    // While another case file is read: fingerprints that finish meanwhile are held, and then
    // dropped when that case replaces this one, or recorded when it could not be opened (the
    // case would otherwise log a video the user has just agreed to discard).
    void _custody_hold_fingerprints();
    void _custody_release_fingerprints(bool case_replaced);
    void _custody_case_created();
    // Compares the videos with their fingerprints, records and shows what differs, and
    // fingerprints videos that have none yet.
    void _custody_case_opened();
    // Carries the case log from the case file the case was saved from.
    void _custody_case_saved_as(const std::optional<std::string> &previous_path);
    // Saves the case (to `path`, else its file) with the head of the case log `log_case`'s log
    // in it, and records the save with the file's SHA-256; `how` names the command.
    bool _save_case(const std::optional<std::string> &path, bool backup, int max_backups,
                    const std::string &log_case, const char *how);
    // Records a save already made ("case_saved", with the file's SHA-256).
    void _custody_case_saved(const char *how);
    // Records the removal of videos the case no longer holds and stops their hashing.
    void _custody_forget_removed_videos();
    void _custody_fingerprint_finished(const FingerprintOutcome &outcome);
    void _custody_verification_finished(quint64 ticket, const IntegrityReport &report);
    void _custody_close_progress();
    // Holds a head the examiner typed into the report against the log, records that, and shows
    // the result in the report.
    void _custody_compare_head(const QPointer<IntegrityReportDialog> &dialog,
                               const CustodyHead &head);
    void _show_custody_message(const QString &text);
    class Custody;
    Custody *custody_ = nullptr;

    // main_window_report.cpp
    void _disclosure_setup();
    // Stops the report or package of the case being replaced (its outcome is dropped).
    void _disclosure_case_closing();
    // The case is saved, has a file, may be written and has no fingerprint under way; asks to
    // save unsaved changes first. False (the user told why) otherwise.
    bool _ready_for_disclosure(const QString &title);
    // Makes a report or package in the background behind its progress window; `done` runs on
    // this thread when the work has returned.
    void _run_disclosure_job(
        const QString &title,
        std::function<void(std::stop_token,
                           const std::function<void(double, const std::string &)> &)>
            work,
        std::function<void()> done);
    void _show_package_outcome(const QString &title, const report::PackageOutcome &outcome);
    class Disclosure;
    Disclosure *disclosure_ = nullptr;

    // main_window_events.cpp
    class EventReview;
    EventReview *event_review_ = nullptr;

    // main_window_analysis.cpp: runs and the controller's and job queue's reports.
    class AnalysisRuns;
    AnalysisRuns &_runs();
    void _set_running_controls(bool running);
    void _end_run_controls();
    void _run_videos(const std::vector<VideoPtr> &videos);
    void _run_single(const VideoPtr &video, const AnalyticsConfigMap &config);
    void _run_batch(const std::vector<VideoPtr> &videos);
    bool _previews_current_video(const AnalysisController *controller) const;
    void _on_analysis_started(const QString &video_id);
    void _on_analysis_progress(const casemire::AnalysisProgress &progress);
    void _on_analysis_frame(const cv::Mat &frame, qint64 frame_num);
    void _on_analysis_event(const casemire::Event &event);
    // An event of a run (single or batch) into the pane and the graph, and its detections into
    // the live preview, when it is of the video shown.
    void _show_found_event(const casemire::Event &event);
    void _on_analysis_completed(const std::vector<casemire::Event> &events);
    void _on_analysis_stopped();
    void _on_analysis_error(const QString &error);
    void _on_analysis_failed(const QString &video_id, const QString &error);
    // The events found by the run under way are of `video_id` (empty: no run).
    void _begin_live_events(const std::string &video_id);
    void _end_live_events();
    // The run's events so far when `video_id` is the video of the run under way, else null.
    const std::vector<EventPtr> *_live_events_of(const std::string &video_id) const;
    // After a run of `video_id` ended: its state in the tree, and its events in the panes when
    // it is shown.
    void _show_run_video_status(const std::string &video_id);
    void _on_job_started(const QString &video_id, int job_number, int job_count);
    void _on_job_completed(const QString &video_id, int events, const QString &notes);
    void _on_job_failed(const QString &video_id, const QString &error);
    void _on_job_skipped(const QString &video_id, const QString &reason);
    void _on_batch_progress(const QString &video_id, double percent, int events);
    void _on_all_jobs_completed(int total_events);
    void _cancel_batch();
    AnalysisRuns *analysis_runs_ = nullptr;

    // main_window_events.cpp: lists the events of `video` in the pane and on the graph (empties
    // both without a video).
    void _show_video_events(const VideoPtr &video);
    // The hot-frames strip's text while it shows no video: says so for a view selected alone.
    void _show_graph_idle_text();

    // main_window_analysis_import.cpp
    void _finish_results_import(const std::vector<casemire::AnalysisImportRead> &reads,
                                const QStringList &files, bool cancelled, bool same_case);
    QObject *import_watcher_ = nullptr;

    // One routing function per concern, each in the concern's own file.
    void _connect_video_signals();
    void _connect_analytics_signals();
    void _connect_event_signals();
    void _connect_analysis_signals();

    // main_window_lifecycle.cpp: the case file is read and written off the interface thread,
    // which turns its event loop meanwhile. True when the case was written; on failure the case
    // stays modified.
    bool _write_case(const CaseSaveTarget &target);
    // What a save, open or close asked for while another case read or write was under way.
    void _after_case_io();

    // Window state.
    std::shared_ptr<Project> project;
    // The case the last _install_project replaced, until _free_replaced_case.
    std::shared_ptr<Project> replaced_case_;
    // The lock of the open case's file (null without a file, or when the case is read-only).
    std::unique_ptr<CaseLock> case_lock_;
    bool read_only_ = false;
    Settings settings;
    VideoPtr current_video;
    std::vector<VideoPtr> selected_videos;
    ViewPtr current_view;
    QString _theme;

    QString resources_dir_;
    std::map<QString, QAction *> toolbar_icon_targets_;
    std::map<QString, QIcon> toolbar_base_icons_;
    std::map<std::pair<QString, QString>, QIcon> toolbar_icon_cache_;

    AnalysisController *_analysis_controller = nullptr;
    AnalysisJobQueue *_job_queue = nullptr;
    QDialog *_progress_dialog = nullptr;
    QTimer *_auto_save_timer = nullptr;

    MenuActions menu_;
    ToolbarActions toolbar_;
    QActionGroup *theme_group_ = nullptr;

    QSplitter *main_splitter_ = nullptr;
    QSplitter *left_splitter_ = nullptr;
    ProjectPane *project_pane_ = nullptr;
    AnalyticsPane *analytics_pane_ = nullptr;
    PropertiesPanel *properties_panel_ = nullptr;
    PolygonEditor *polygon_editor_ = nullptr;
    VideoPlayerWidget *video_player_ = nullptr;
    HotFramesGraph *hotframes_graph_ = nullptr;
    PlaybackControls *playback_controls_ = nullptr;
    RunProgressBar *run_progress_ = nullptr;
    EventsPane *events_pane_ = nullptr;
    MultiCameraReview *multicam_review_ = nullptr;
    RedactionTool *redaction_tool_ = nullptr;
    CaseEventsReview *case_events_ = nullptr;

    // Writes the case file; destroyed first, after waiting for a write under way.
    CaseSaver case_saver_;
    int case_io_ = 0; // case reads and writes under way
    bool opening_case_ = false;
    bool close_when_idle_ = false; // the window was asked to close meanwhile
    // Writes the settings file off this thread; destroyed first, after writing what was given
    // last.
    SettingsSaver settings_saver_;
    // Waited for when the window goes: a case being freed is freed whole first.
    QThreadPool case_release_pool_;
};

} // namespace casemire::ui
