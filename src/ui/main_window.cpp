/*
 * Builds the application's main window and wires its parts together, leaving playback, drawing and
 * analysis to the widgets and controllers it creates. The constructor loads the settings, creates
 * the panes, menus, toolbar and status bar in that order, connects their signals, and then applies
 * the theme and the saved window state. Signals from the transport bar mostly go straight to the
 * player, while reports that touch the case go to slots of the window. Theme changes run from a
 * menu entry through the style sheet file to the settings, the panes and the toolbar icons. The
 * settings object is the shared store: splitter sizes, clip options and the theme name are read
 * from it at start and written back to it.
 */
#include "ui/main_window.h"

#include <algorithm>
#include <limits>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include "analysis/analysis_controller.h"
#include "analysis/analysis_job_queue.h"
#include "ui/analytics_pane.h"
#include "ui/app_icons.h"
#include "ui/case_events_review.h"
#include "ui/events_pane.h"
#include "ui/hotframes_graph.h"
#include "ui/multicam_review.h"
#include "ui/playback_controls.h"
#include "ui/playback_key_guard.h"
#include "ui/polygon_editor.h"
#include "ui/project_pane.h"
#include "ui/properties_panel.h"
#include "ui/redaction_tool.h"
#include "ui/run_progress.h"
#include "ui/video_player.h"
#include "utils/logging.h"
#include "utils/resources.h"

namespace casemire::ui {

namespace {

// The logger is fetched at the first call rather than while the program's statics are set up, and
// the same one serves later calls.
auto logger()
{
    static auto l = logging::get_logger("ui.main_window");
    return l;
}

// The platform's standard key, or the usual one where the platform defines none (plain X11 has
// no Save As or Quit key, for example).
void set_standard_shortcut(QAction *action, QKeySequence::StandardKey key, const char *usual)
{
    // Every binding goes on the action, not just the first, so on a platform that defines two keys
    // for one command both of them work.
    const QList<QKeySequence> bindings = QKeySequence::keyBindings(key);
    if (bindings.isEmpty())
        action->setShortcut(QKeySequence(QString::fromLatin1(usual)));
    else
        action->setShortcuts(bindings);
}

// Keeps the hot-frames graph's timeline under the transport slider's track: the slider's value
// 0 is drawn half a handle in from its left end, its last value half a handle from its right end.
class SliderTrackFollower : public QObject
{
public:
    // The graph owns the follower as its QObject parent, so the two go together. The slider is
    // only pointed at and has to exist for as long as the graph still receives events.
    SliderTrackFollower(QSlider *slider, HotFramesGraph *graph)
        : QObject(graph)
        , slider_(slider)
        , graph_(graph)
    {
    }

    // Only watches: the result of the base class is passed on, so the slider and the graph still
    // handle the event themselves. Show is included because _follow() gives up while either widget
    // is hidden; the one shown first changes nothing, and the Show of the second does the work.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Move ||
            event->type() == QEvent::Show)
            _follow();
        return QObject::eventFilter(watched, event);
    }

private:
    void _follow()
    {
        // A hidden widget may not have been laid out yet, so margins computed from its geometry
        // would be meaningless.
        if (!slider_->isVisible() || !graph_->isVisible())
            return;
        QStyleOptionSlider option;
        option.initFrom(slider_);
        // initFrom() copies only the general widget state, so the orientation is filled in by hand
        // for styles whose handle length depends on it.
        option.orientation = slider_->orientation();
        const int handle = slider_->style()->pixelMetric(QStyle::PM_SliderLength, &option, slider_);
        // The slider and the graph have different parents, so both left edges are mapped to the
        // window before they are subtracted. Example: graph at x 4 and 800 wide, slider at x 104
        // and 600 wide, handle 20. Left is 104 - 4 + 10 = 110, and right is 800 - (110 + 600 - 20)
        // = 110.
        const int left = slider_->mapTo(graph_->window(), QPoint(0, 0)).x() -
                         graph_->mapTo(graph_->window(), QPoint(0, 0)).x() + handle / 2;
        const int right = graph_->width() - (left + slider_->width() - handle);
        graph_->set_track_margins(left, right);
    }

    QSlider *slider_;
    HotFramesGraph *graph_;
};

} // namespace

// An empty resources_dir selects the application's own resource folder; a given one replaces it
// for the window icon and the style sheets. The settings are loaded in the initialiser list
// because the body reads the theme and the auto-save values from them.
MainWindow::MainWindow(QWidget *parent, const QString &resources_dir)
    : QMainWindow(parent)
    , settings(Settings::load())
    , resources_dir_(resources_dir.isEmpty() ? QString::fromStdString(get_resource_path(""))
                                             : resources_dir)
{
    // Set before any widget exists, so that the later apply_theme(_theme) finds the theme
    // unchanged and just hands it out. That call does not read a style sheet; only set_theme()
    // does.
    _theme = normalise_theme(QString::fromStdString(settings.theme));
    // With one thread, the tasks given to this pool run one after another, and the low priority
    // lets them give way to the interface and to other work.
    case_release_pool_.setMaxThreadCount(1);
    case_release_pool_.setThreadPriority(QThread::LowPriority);

    _analysis_controller = new AnalysisController(this);
    _job_queue = new AnalysisJobQueue(this);

    _auto_save_timer = new QTimer(this);
    connect(_auto_save_timer, &QTimer::timeout, this, &MainWindow::auto_save);
    _setup_auto_save();

    // The order of these calls matters. The status bar takes the toolbar's stop action, the
    // connections need the panes, and apply_theme() needs both the panes and the toolbar's
    // registered icons. update_title() switches menu entries, so it has to follow the menus.
    _create_layout();
    _create_menus();
    _create_toolbar();
    _create_status_bar();
    _connect_signals();
    _custody_setup();
    _disclosure_setup();
    new PlaybackKeyGuard(this);
    apply_theme(_theme);

    const QString icon_path = QDir(resources_dir_).filePath(QStringLiteral("icons/app.ico"));
    if (QFileInfo::exists(icon_path))
        setWindowIcon(QIcon(icon_path));
    update_title();
    // The first start opens at a comfortable size that still fits the screen it is on.
    QSize first(1400, 900);
    // boundedTo() takes the smaller value of each dimension on its own: with 1280 x 1000
    // available, the window opens at 1280 x 900. Saved geometry is restored after the resize, so
    // it wins over this size.
    if (const QScreen *shown_on = screen())
        first = first.boundedTo(shown_on->availableGeometry().size());
    resize(first);
    _restore_window_state();
}

MainWindow::~MainWindow() = default;

// Puts back what _save_window_state() stored. Each value is used only when its key is present with
// the expected type; otherwise the widget keeps the state it was created with, so a first start or
// a partly filled object needs no special case.
void MainWindow::_restore_window_state()
{
    const Json &state = settings.window;
    // The binary states are kept as Base64 text because JSON has no byte type. A missing key or a
    // value that is no string gives an empty array, which the callers take as nothing saved.
    const auto bytes = [&](const char *key) {
        const auto it = state.find(key);
        return it != state.end() && it->is_string()
                   ? QByteArray::fromBase64(QByteArray::fromStdString(it->get<std::string>()))
                   : QByteArray();
    };
    if (const QByteArray geometry = bytes("geometry"); !geometry.isEmpty())
        restoreGeometry(geometry);
    if (const QByteArray sizes = bytes("main_splitter"); !sizes.isEmpty())
        main_splitter_->restoreState(sizes);
    if (const QByteArray sizes = bytes("left_splitter"); !sizes.isEmpty())
        left_splitter_->restoreState(sizes);
    // Accepts whole numbers as well as fractions, so a length stored as 5 is read as 5.0.
    const auto number = [&](const char *key) -> std::optional<double> {
        const auto it = state.find(key);
        return it != state.end() && it->is_number() ? std::optional(it->get<double>())
                                                    : std::nullopt;
    };
    const auto flag = [&](const char *key) -> std::optional<bool> {
        const auto it = state.find(key);
        return it != state.end() && it->is_boolean() ? std::optional(it->get<bool>())
                                                     : std::nullopt;
    };
    if (const auto on = flag("show_detections"))
        events_pane_->show_detections_box()->setChecked(*on);
    if (const auto on = flag("clip_burn_in"))
        events_pane_->burn_in_box()->setChecked(*on);
    // The boxes keep their own ranges: a value edited in the file is clamped, not trusted.
    if (const auto seconds = number("clip_pre_seconds"))
        events_pane_->pre_seconds()->setValue(*seconds);
    if (const auto seconds = number("clip_post_seconds"))
        events_pane_->post_seconds()->setValue(*seconds);
    // The cast drops the fraction before the spin box applies its range: 12.9 becomes 12.
    if (const auto fps = number("clip_fps"))
        events_pane_->clip_fps()->setValue(static_cast<int>(*fps));
}

// Builds a fresh object and replaces settings.window with it, so a key that is not written here is
// lost at the next save. The key names and value types must match those read in
// _restore_window_state(), or a value is silently ignored at the next start. The settings are
// written out at once.
void MainWindow::_save_window_state()
{
    Json state = Json::object();
    state["geometry"] = saveGeometry().toBase64().toStdString();
    state["main_splitter"] = main_splitter_->saveState().toBase64().toStdString();
    state["left_splitter"] = left_splitter_->saveState().toBase64().toStdString();
    state["show_detections"] = events_pane_->show_detections_box()->isChecked();
    state["clip_burn_in"] = events_pane_->burn_in_box()->isChecked();
    state["clip_pre_seconds"] = events_pane_->pre_seconds()->value();
    state["clip_post_seconds"] = events_pane_->post_seconds()->value();
    state["clip_fps"] = events_pane_->clip_fps()->value();
    settings.window = std::move(state);
    save_settings();
}

// Can be called again after the settings change: starting a running QTimer restarts it with the
// new period, and a disabled setting or a period of zero or less stops it.
void MainWindow::_setup_auto_save()
{
    const int minutes = settings.auto_save_interval_minutes;
    if (settings.auto_save_enabled && minutes > 0) {
        // The settings file is not checked for sane values; a huge period must not overflow
        // the timer's millisecond count into a tiny or negative one.
        const qint64 period_ms =
            std::min<qint64>(qint64(minutes) * 60 * 1000, std::numeric_limits<int>::max());
        // 5 minutes give 300,000 ms. The limit is 2,147,483,647 ms, so 35,791 minutes still fit,
        // while 35,792 would give 2,147,520,000 and are cut to the limit. The log line below names
        // the minutes from the settings, not the cut period.
        _auto_save_timer->start(int(period_ms));
        logger()->debug("Auto-save enabled: every {} minutes", minutes);
    } else {
        _auto_save_timer->stop();
        logger()->debug("Auto-save disabled");
    }
}

// Lays out three columns: the project tree with its panes, the player with the graph and transport
// bar, and the events. A widget constructed with a splitter as its parent is added to that
// splitter, so the order of creation here is the order on screen and also gives the indexes used
// for stretch factors and sizes.
void MainWindow::_create_layout()
{
    auto *central = new QWidget(this);
    auto *central_layout = new QHBoxLayout(central);
    central_layout->setContentsMargins(0, 0, 0, 0);

    main_splitter_ = new QSplitter(Qt::Horizontal, central);
    // Without this, a column could be dragged down to nothing and seem to have vanished.
    main_splitter_->setChildrenCollapsible(false);

    left_splitter_ = new QSplitter(Qt::Vertical, main_splitter_);
    project_pane_ = new ProjectPane(left_splitter_);
    // The panes below the tree scroll instead of setting the window's least size: on a small
    // screen each keeps what room it is given, and the window still fits.
    const auto scrolled = [this](QWidget *pane) {
        // The panes are created without a parent because setWidget() makes the scroll area their
        // owner. The area itself belongs to the left splitter and becomes its next entry. Being
        // resizable, it stretches the pane to the room available and scrolls only below the pane's
        // least size.
        auto *area = new QScrollArea(left_splitter_);
        area->setWidgetResizable(true);
        area->setFrameShape(QFrame::NoFrame);
        area->setWidget(pane);
        area->setMinimumHeight(MIN_PANE_HEIGHT);
        return pane;
    };
    analytics_pane_ = new AnalyticsPane;
    properties_panel_ = new PropertiesPanel;
    polygon_editor_ = new PolygonEditor;
    // No case yet, so no video or view whose areas it could edit.
    polygon_editor_->clear();
    // This order gives the three scroll areas the splitter indexes 1 to 3, after the tree at 0.
    // The stretch loop and the size list below count on it.
    for (QWidget *pane :
         std::initializer_list<QWidget *>{analytics_pane_, properties_panel_, polygon_editor_})
        scrolled(pane);
    project_pane_->setMinimumHeight(MIN_PANE_HEIGHT);
    // Sizes for the smallest screen (1280 x 720); more height goes to the tree, which has the
    // most to show.
    left_splitter_->setStretchFactor(0, 2);
    for (int i = 1; i < 4; ++i)
        left_splitter_->setStretchFactor(i, 1);
    // One height for each entry, from the tree at 220 down to the polygon editor at 90. A pane
    // added to this splitter needs its own entry here and in the stretch loop.
    left_splitter_->setSizes({220, 120, 80, 90});

    auto *centre = new QWidget(main_splitter_);
    auto *centre_layout = new QVBoxLayout(centre);
    centre_layout->setContentsMargins(4, 4, 4, 4);
    video_player_ = new VideoPlayerWidget(centre);
    hotframes_graph_ = new HotFramesGraph(centre);
    playback_controls_ = new PlaybackControls(centre);
    // Only the video has a stretch factor above zero, so spare height goes to the picture while
    // the graph and the transport bar keep the height they ask for.
    centre_layout->addWidget(video_player_, 4);
    centre_layout->addWidget(hotframes_graph_, 0);
    centre_layout->addWidget(playback_controls_, 0);
    // The graph's timeline follows the slider's track whenever either moves or changes size.
    auto *follow = new SliderTrackFollower(playback_controls_->slider(), hotframes_graph_);
    // One follower watches both widgets, since a change in the geometry of either shifts the
    // margins that align them.
    playback_controls_->slider()->installEventFilter(follow);
    hotframes_graph_->installEventFilter(follow);

    events_pane_ = new EventsPane(main_splitter_);
    // Index 1 is the centre column. The side columns keep the default factor of zero, so a wider
    // window gives its extra width to the video.
    main_splitter_->setStretchFactor(1, 1);
    main_splitter_->setSizes({260, 800, 320});

    central_layout->addWidget(main_splitter_);
    setCentralWidget(central);
}

// Creates the menus and stores the entries in menu_, where update_title() and the theme code find
// them later. Most entries call a slot of the window directly; the checkable ones are connected
// separately because they need either the new state or a fixed theme name.
void MainWindow::_create_menus()
{
    QMenuBar *bar = menuBar();

    QMenu *file = bar->addMenu(tr("&File"));
    menu_.new_project = file->addAction(tr("&New Project"), this, &MainWindow::new_project);
    set_standard_shortcut(menu_.new_project, QKeySequence::New, "Ctrl+N");
    menu_.open_project = file->addAction(tr("&Open Project..."), this, &MainWindow::open_project);
    set_standard_shortcut(menu_.open_project, QKeySequence::Open, "Ctrl+O");
    menu_.recent_projects = file->addMenu(tr("Recent Projects"));
    // Has to come after menu_.recent_projects is assigned, since that is the submenu to be filled.
    update_recent_menu();
    file->addSeparator();
    menu_.save = file->addAction(tr("&Save"), this, &MainWindow::save_project);
    set_standard_shortcut(menu_.save, QKeySequence::Save, "Ctrl+S");
    menu_.save_as = file->addAction(tr("Save &As..."), this, &MainWindow::save_project_as);
    set_standard_shortcut(menu_.save_as, QKeySequence::SaveAs, "Ctrl+Shift+S");
    menu_.close_case = file->addAction(tr("&Close Case"), this, &MainWindow::close_project);
    set_standard_shortcut(menu_.close_case, QKeySequence::Close, "Ctrl+W");
    menu_.properties =
        file->addAction(tr("&Properties..."), this, &MainWindow::show_project_properties);
    menu_.verify_integrity =
        file->addAction(tr("&Verify Case Integrity..."), this, &MainWindow::verify_case_integrity);
    menu_.export_report =
        file->addAction(tr("Export Case &Report..."), this, &MainWindow::export_case_report);
    menu_.export_package = file->addAction(tr("Export &Disclosure Package..."), this,
                                           &MainWindow::export_disclosure_package);
    file->addSeparator();
    menu_.add_videos =
        file->addAction(tr("&Add Video Files..."), this, &MainWindow::add_video_files);
    menu_.add_videos->setShortcut(QKeySequence(tr("Ctrl+Shift+O")));
    menu_.import_nvr =
        file->addAction(tr("Import from &NVR..."), this, &MainWindow::import_from_nvr);
    menu_.import_nvr->setShortcut(QKeySequence(tr("Ctrl+Shift+N")));
    // Results of the headless analyzer, run on other machines, come back into the case here.
    menu_.import_analysis = file->addAction(tr("Import Analysis &Results..."), this,
                                            &MainWindow::import_analysis_results);
    file->addSeparator();
    // Goes through close() rather than quitting the application, so leaving by the menu takes the
    // same close event as the window's own close button.
    menu_.exit = file->addAction(tr("E&xit"), this, &QWidget::close);
    set_standard_shortcut(menu_.exit, QKeySequence::Quit, "Ctrl+Q");
    // On macOS the role moves the entry to the application menu, where users expect it; the About
    // entry below gets its role for the same reason. Other platforms leave both where they are.
    menu_.exit->setMenuRole(QAction::QuitRole);

    QMenu *analysis = bar->addMenu(tr("&Analysis"));
    menu_.run_analysis = analysis->addAction(tr("&Run Analysis"), this, &MainWindow::run_analysis);
    menu_.run_analysis->setShortcut(QKeySequence(Qt::Key_F5));
    menu_.stop_analysis =
        analysis->addAction(tr("&Stop Analysis"), this, &MainWindow::stop_analysis);
    menu_.stop_analysis->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F5));
    analysis->addSeparator();
    menu_.draw_aoi =
        analysis->addAction(tr("&Draw Area of Interest"), this, &MainWindow::start_drawing_area);
    menu_.draw_aoi->setShortcut(QKeySequence(tr("Ctrl+D")));
    menu_.requery = analysis->addAction(tr("Ask the Motion &Index..."), this,
                                        &MainWindow::requery_motion_index);

    QMenu *tools = bar->addMenu(tr("&Tools"));
    menu_.enhance = tools->addAction(tr("&Enhance Image..."), this, &MainWindow::enhance_image);
    menu_.enhance->setShortcut(QKeySequence(tr("Ctrl+E")));
    redaction_tool_ = new RedactionTool(this, tools);
    multicam_review_ = new MultiCameraReview(this, tools);
    case_events_ = new CaseEventsReview(this, tools);

    QMenu *view = bar->addMenu(tr("&View"));
    QMenu *theme = view->addMenu(tr("&Theme"));
    theme_group_ = new QActionGroup(this);
    // Being exclusive, the group unticks one entry when the other is ticked, so
    // _check_theme_entry() needs to set only one of them.
    theme_group_->setExclusive(true);
    menu_.dark_theme = theme->addAction(tr("&Dark Theme"));
    menu_.light_theme = theme->addAction(tr("&Light Theme"));
    for (QAction *entry : {menu_.dark_theme, menu_.light_theme}) {
        entry->setCheckable(true);
        theme_group_->addAction(entry);
    }
    // Checked from the stored name as it is, before any style sheet question arises.
    _check_theme_entry(QString::fromStdString(settings.theme));
    // Uses triggered, which fires when the user picks the entry but not on setChecked(). With
    // toggled, each _check_theme_entry() call that moves the mark would start another theme
    // change, including the call in set_theme() that puts the mark back after a failure.
    connect(menu_.dark_theme, &QAction::triggered, this,
            [this] { set_theme(QStringLiteral("dark")); });
    connect(menu_.light_theme, &QAction::triggered, this,
            [this] { set_theme(QStringLiteral("light")); });

    QMenu *playback = bar->addMenu(tr("&Playback"));
    menu_.play_pause = playback->addAction(tr("&Play/Pause"), this, &MainWindow::toggle_play_pause);
    menu_.play_pause->setShortcut(QKeySequence(Qt::Key_Space));
    menu_.stop = playback->addAction(tr("&Stop"), this, &MainWindow::stop_playback);
    menu_.stop->setShortcut(QKeySequence(Qt::Key_S));
    playback->addSeparator();
    menu_.step_forward = playback->addAction(tr("Step &Forward"), this, &MainWindow::step_forward);
    menu_.step_forward->setShortcut(QKeySequence(Qt::Key_Right));
    menu_.step_backward =
        playback->addAction(tr("Step &Backward"), this, &MainWindow::step_backward);
    menu_.step_backward->setShortcut(QKeySequence(Qt::Key_Left));
    playback->addSeparator();
    menu_.reverse = playback->addAction(tr("&Reverse Mode"));
    menu_.reverse->setCheckable(true);
    menu_.reverse->setShortcut(QKeySequence(Qt::Key_R));
    // Unlike triggered, toggled also fires when code changes the mark with setChecked(), so
    // bringing this entry in line with the actual mode runs set_reverse_mode() again. Setting the
    // value it already has emits nothing. The loop entry below behaves the same way.
    connect(menu_.reverse, &QAction::toggled, this, &MainWindow::set_reverse_mode);
    menu_.loop = playback->addAction(tr("&Loop Mode"));
    menu_.loop->setCheckable(true);
    menu_.loop->setShortcut(QKeySequence(Qt::Key_L));
    connect(menu_.loop, &QAction::toggled, this, &MainWindow::set_loop_mode);
    playback->addSeparator();
    menu_.speed_up = playback->addAction(tr("Speed &Up"), this, &MainWindow::speed_up);
    menu_.speed_up->setShortcut(QKeySequence(Qt::Key_BracketRight));
    menu_.speed_down = playback->addAction(tr("Speed &Down"), this, &MainWindow::speed_down);
    menu_.speed_down->setShortcut(QKeySequence(Qt::Key_BracketLeft));

    QMenu *help = bar->addMenu(tr("&Help"));
    menu_.about = help->addAction(tr("&About"), this, &MainWindow::show_about);
    menu_.about->setMenuRole(QAction::AboutRole);
}

// Creates the action and registers it under `key`, but neither gives it an icon nor puts it on the
// toolbar: apply_theme() sets the icons and _create_toolbar() the places. Keys must be unique, as
// a second use would replace the first action's entry and leave that action without theme updates.
// The keys "run" and "stop" are also tested by name in toolbar_icon_tinted().
QAction *MainWindow::_add_toolbar_action(const QString &key, const QString &text,
                                         const QString &icon_name, const QString &tooltip)
{
    QAction *action = new QAction(text, this);
    action->setToolTip(tooltip);
    toolbar_base_icons_[key] = app_icon(icon_name);
    toolbar_icon_targets_[key] = action;
    return action;
}

void MainWindow::_create_toolbar()
{
    QToolBar *bar = addToolBar(tr("Main Toolbar"));
    bar->setObjectName(QStringLiteral("main_toolbar"));
    bar->setMovable(false);

    toolbar_.new_project =
        _add_toolbar_action(QStringLiteral("new"), tr("New"), QStringLiteral("document-new"),
                            tr("Create new project (Ctrl+N)"));
    toolbar_.open_project =
        _add_toolbar_action(QStringLiteral("open"), tr("Open"), QStringLiteral("document-open"),
                            tr("Open project (Ctrl+O)"));
    toolbar_.save =
        _add_toolbar_action(QStringLiteral("save"), tr("Save"), QStringLiteral("document-save"),
                            tr("Save project (Ctrl+S)"));
    toolbar_.add_video =
        _add_toolbar_action(QStringLiteral("add_video"), tr("Add Video"),
                            QStringLiteral("list-add"), tr("Add video files to project"));
    toolbar_.run =
        _add_toolbar_action(QStringLiteral("run"), tr("Run"), QStringLiteral("system-run"),
                            tr("Run analysis on current video (F5)"));
    toolbar_.stop =
        _add_toolbar_action(QStringLiteral("stop"), tr("Stop"), QStringLiteral("process-stop"),
                            tr("Stop analysis (Shift+F5)"));
    // Nothing runs when the window opens, so there is nothing to stop yet.
    toolbar_.stop->setEnabled(false);
    toolbar_.enhance = _add_toolbar_action(QStringLiteral("enhance"), tr("Enhance"),
                                           QStringLiteral("tools-wizard"),
                                           tr("Enhance image from current frame (Ctrl+E)"));

    bar->addAction(toolbar_.new_project);
    bar->addAction(toolbar_.open_project);
    bar->addAction(toolbar_.save);
    bar->addSeparator();
    bar->addAction(toolbar_.add_video);
    bar->addSeparator();
    bar->addAction(toolbar_.run);
    bar->addAction(toolbar_.stop);
    bar->addSeparator();
    bar->addAction(toolbar_.enhance);

    // These actions are separate objects from the menu entries and share only their slots.
    // Enabling or disabling a menu entry therefore does not change its toolbar button, and the
    // other way round.
    connect(toolbar_.new_project, &QAction::triggered, this, &MainWindow::new_project);
    connect(toolbar_.open_project, &QAction::triggered, this, &MainWindow::open_project);
    connect(toolbar_.save, &QAction::triggered, this, &MainWindow::save_project);
    connect(toolbar_.add_video, &QAction::triggered, this, &MainWindow::add_video_files);
    connect(toolbar_.run, &QAction::triggered, this, &MainWindow::run_analysis);
    connect(toolbar_.stop, &QAction::triggered, this, &MainWindow::stop_analysis);
    connect(toolbar_.enhance, &QAction::triggered, this, &MainWindow::enhance_image);
}

// Needs the toolbar first, because the progress bar is given the toolbar's stop action.
void MainWindow::_create_status_bar()
{
    // Always in view while a single run goes on: how far it is, how long it still needs, and the
    // way to stop it (the menu entry and Shift+F5 are not seen).
    run_progress_ = new RunProgressBar(toolbar_.stop, this);
    // A permanent widget sits at the right end and is not covered by temporary messages, so
    // _show_status() can be used during a run without hiding the progress.
    statusBar()->addPermanentWidget(run_progress_);
    _show_status(tr("Ready"));
}

// Meant to run once, after all panes exist. Qt does not merge equal connections, so a second call
// would make each slot run twice for one signal.
void MainWindow::_connect_signals()
{
    _connect_playback_signals();
    _connect_video_signals();
    _connect_analytics_signals();
    _connect_event_signals();
    _connect_analysis_signals();
}

void MainWindow::_connect_playback_signals()
{
    PlaybackControls *controls = playback_controls_;
    VideoPlayerWidget *player = video_player_;
    PolygonEditor *editor = polygon_editor_;

    // The transport bar drives the player directly.
    connect(controls, &PlaybackControls::play_clicked, player, &VideoPlayerWidget::play);
    connect(controls, &PlaybackControls::pause_clicked, player, &VideoPlayerWidget::pause);
    connect(controls, &PlaybackControls::stop_clicked, player, &VideoPlayerWidget::stop);
    connect(controls, &PlaybackControls::step_forward_clicked, player,
            &VideoPlayerWidget::step_forward);
    connect(controls, &PlaybackControls::step_backward_clicked, player,
            &VideoPlayerWidget::step_backward);
    // The answer comes back through frame_changed, which moves the bar's slider.
    // set_current_frame() must therefore not send a seek request of its own, or the player and the
    // bar would keep driving each other.
    connect(controls, &PlaybackControls::seek_requested, player, &VideoPlayerWidget::seek_to_frame);
    connect(controls, &PlaybackControls::speed_changed, player, &VideoPlayerWidget::set_speed);
    // The one request of the transport bar that goes to the window instead of the player; it
    // shares its slot with the Reverse Mode menu entry.
    connect(controls, &PlaybackControls::reverse_toggled, this, &MainWindow::set_reverse_mode);
    connect(controls, &PlaybackControls::loop_toggled, player, &VideoPlayerWidget::set_loop);

    // The player keeps the transport bar and the editor's frame size up to date.
    connect(player, &VideoPlayerWidget::frame_changed, controls,
            &PlaybackControls::set_current_frame);
    connect(player, &VideoPlayerWidget::position_changed, controls,
            &PlaybackControls::set_current_time);
    connect(player, &VideoPlayerWidget::resolution_changed, controls,
            &PlaybackControls::set_resolution);
    connect(player, &VideoPlayerWidget::resolution_changed, editor, &PolygonEditor::set_frame_size);

    // Reports that change the case go through the window's handlers.
    connect(player, &VideoPlayerWidget::video_loaded, this, &MainWindow::_on_video_ready);
    connect(player, &VideoPlayerWidget::video_load_failed, this,
            &MainWindow::_on_video_load_failed);
    connect(player, &VideoPlayerWidget::frame_count_updated, this,
            &MainWindow::_on_frame_count_updated);
    connect(player, &VideoPlayerWidget::playback_state_changed, this,
            &MainWindow::_on_playback_state_changed);
    // Points and vertices are edited on the player's picture, while the areas are listed in the
    // polygon editor. The two are not connected for these edits: each signal from here to
    // editing_finished ends in a slot of the window.
    connect(player, &VideoPlayerWidget::polygon_point_added, this,
            &MainWindow::_on_polygon_point_added);
    connect(player, &VideoPlayerWidget::polygon_drawing_finished, this,
            &MainWindow::_on_polygon_drawing_finished);
    connect(player, &VideoPlayerWidget::vertex_moved, this, &MainWindow::_on_vertex_moved);
    connect(player, &VideoPlayerWidget::vertex_deleted, this, &MainWindow::_on_vertex_deleted);
    connect(player, &VideoPlayerWidget::vertex_inserted, this, &MainWindow::_on_vertex_inserted);
    connect(player, &VideoPlayerWidget::editing_finished, this, &MainWindow::_on_editing_finished);
    connect(editor, &PolygonEditor::drawing_mode_changed, this,
            &MainWindow::_on_drawing_mode_changed);
    connect(editor, &PolygonEditor::polygons_changed, this, &MainWindow::_on_polygons_changed);
    connect(editor, &PolygonEditor::editing_mode_changed, this,
            &MainWindow::_on_editing_mode_changed);
}

// A new message replaces the one shown. With a timeout of 0 it stays until the next message or
// until it is cleared.
void MainWindow::_show_status(const QString &message, int timeout_ms)
{
    statusBar()->showMessage(message, timeout_ms);
}

// Gives exactly "dark" or "light", whatever the settings hold: "Light" becomes "light", and an
// unknown or empty name becomes "dark". Code that compares _theme can therefore do so with regard
// to case.
QString MainWindow::normalise_theme(const QString &theme)
{
    QString lower = theme.toLower();
    if (lower == QLatin1String("dark") || lower == QLatin1String("light"))
        return lower;
    return QStringLiteral("dark");
}

// Decides from its arguments alone, so the rules of each platform can be asked for on any other.
// `theme` must already be normalised, because "Dark" would count as not dark. In the dark theme
// "save" is tinted on Other but not on Windows, "run" is tinted on both, and macOS tints nothing.
bool MainWindow::toolbar_icon_tinted(const QString &key, const QString &theme,
                                     IconPlatform platform)
{
    if (theme != QLatin1String("dark"))
        return false;
    switch (platform) {
    case IconPlatform::MacOS:
        return false;
    case IconPlatform::Windows:
        return key == QLatin1String("run") || key == QLatin1String("stop");
    case IconPlatform::Other:
        return true;
    }
    // Each enumerator returns inside the switch, so only a value from outside the enum gets here.
    // Having no default label lets compilers warn when a new platform is not handled.
    return true;
}

// Looks up the registered icon and returns it as it is, or a tinted copy painted once and then
// kept. A key that was never registered gives a null icon.
QIcon MainWindow::toolbar_icon(const QString &key)
{
    const auto base = toolbar_base_icons_.find(key);
    if (base == toolbar_base_icons_.end())
        return {};
    if (!toolbar_icon_tinted(key, _theme, current_icon_platform()))
        return base->second;
    // The theme is part of the key, for example ("run", "dark"), but the base icon is not.
    // Replacing an icon in toolbar_base_icons_ would need the cache cleared as well, or the old
    // tinted picture would stay in use.
    const auto cache_key = std::make_pair(key, _theme);
    auto cached = toolbar_icon_cache_.find(cache_key);
    if (cached == toolbar_icon_cache_.end())
        cached = toolbar_icon_cache_.emplace(cache_key, tint_icon(base->second)).first;
    return cached->second;
}

// A name other than "light", in whatever case, ticks the dark entry, which matches the fallback in
// normalise_theme().
void MainWindow::_check_theme_entry(const QString &theme)
{
    const bool light = theme.compare(QLatin1String("light"), Qt::CaseInsensitive) == 0;
    (light ? menu_.light_theme : menu_.dark_theme)->setChecked(true);
}

// Switches the look at the user's request and remembers it. The style sheet is read first; only
// when that works are the application, the settings and the icons changed, so a failure leaves the
// old theme in force now and at the next start. The name is used as the file name: "light" reads
// styles/light.qss in the resources folder.
void MainWindow::set_theme(const QString &theme)
{
    // A click has already moved the mark, but a caller that passes a name directly has not, so it
    // is set here for both.
    _check_theme_entry(theme);
    const QString stylesheet_path =
        QDir(resources_dir_).filePath(QStringLiteral("styles/%1.qss").arg(theme));
    QFile file(stylesheet_path);
    // A missing path, a directory and a file that cannot be opened all end in the same message. Up
    // to here nothing but the check mark has changed, which is why putting that back is enough.
    if (!QFileInfo(stylesheet_path).isFile() || !file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        logger()->error("Theme file not found: {}", stylesheet_path.toStdString());
        QMessageBox::warning(this, tr("Theme Error"),
                             tr("Could not find %1 theme file.").arg(theme));
        // The look did not change, so neither does the menu's check mark.
        _check_theme_entry(_theme);
        return;
    }
    // Set on the application rather than on this window, so dialogs and other top-level windows
    // follow the theme too. The new sheet replaces the previous one completely.
    qApp->setStyleSheet(QString::fromUtf8(file.readAll()));
    const QString applied = tr("Applied %1 theme").arg(theme);
    logger()->info("{}", applied.toStdString());
    _show_status(applied);
    settings.theme = theme.toStdString();
    save_settings();
    apply_theme(theme);
}

// Passes the theme on to the panes and toolbar icons without touching the style sheet or the
// settings, which is why the constructor can use it as well as set_theme().
void MainWindow::apply_theme(const QString &theme)
{
    const QString normalised = normalise_theme(theme);
    // The cache keys carry the theme, so old entries could not be mistaken for new ones; clearing
    // them frees pictures that are no longer shown.
    if (normalised != _theme)
        toolbar_icon_cache_.clear();
    // Has to be assigned before the icon loop, because toolbar_icon() reads _theme instead of
    // taking the theme as an argument.
    _theme = normalised;
    playback_controls_->set_theme(_theme);
    polygon_editor_->list_pane()->set_theme(_theme);
    hotframes_graph_->set_theme(_theme);
    for (const auto &[key, action] : toolbar_icon_targets_)
        action->setIcon(toolbar_icon(key));
}

// Reads the project, its modified flag and the read-only flag at the moment of the call, so it has
// to be called again after one of them changes.
void MainWindow::update_title()
{
    if (project) {
        const QString modified = project->is_modified ? QStringLiteral("*") : QString();
        const QString read_only = read_only_ ? tr(" [Read-Only]") : QString();
        // The four texts go in with a single arg() call, so a project name that contains "%1" is
        // shown as typed and not filled in by a later replacement. A modified, read-only project
        // named "Dock 4" gives "*Dock 4 [Read-Only] - " followed by the application title.
        setWindowTitle(QStringLiteral("%1%2%3 - %4")
                           .arg(modified, QString::fromStdString(project->name), read_only,
                                QString::fromUtf8(APP_TITLE)));
    } else {
        setWindowTitle(QString::fromUtf8(APP_TITLE));
    }
    // These entries act on an open case, so they are greyed out while there is none. They are
    // switched here so that title and menu change together.
    menu_.properties->setEnabled(project != nullptr);
    menu_.close_case->setEnabled(project != nullptr);
    menu_.export_report->setEnabled(project != nullptr);
    menu_.export_package->setEnabled(project != nullptr);
}

void MainWindow::show_about()
{
    // The version is part of the translatable text, and Qt finds translations by the source text.
    // Changing the number therefore means updating the translations too, or the box falls back to
    // the untranslated text.
    QMessageBox::about(this, tr("About Veltrane Casemire"),
                       tr("Veltrane Casemire v0.1.0\n\nForensic video analysis tool for "
                          "investigation\nof security camera footage."));
}

} // namespace casemire::ui
