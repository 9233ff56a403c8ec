/*
 * Runs a three-page window that connects to a recorder, takes a choice of cameras and a time
 * range, and downloads the footage. A background attempt ends in _connect_finished, which fills
 * the camera page; _start_export turns the ticks and the range into jobs for a worker on its own
 * thread, whose queued signals report each outcome. Ranges are worked out in the recorder's device
 * time: the date fields show it in one of two clocks, and fields_clock_ tells which one their
 * digits belong to. attempt_ numbers the connection attempts so that late answers can be dropped.
 */
#include "ui/dialogs/nvr_import.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTimeEdit>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QFutureWatcher>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QThread>
#include <QTimeZone>
#include <QUuid>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrent>

#include "core/atomic_file.h"
#include "core/identity.h"
#include "ui/date_time_field.h"
#include "utils/logging.h"

namespace casemire::ui {
namespace {

using namespace std::chrono;
using nvr::LocalDateTime;
using nvr::NVRType;

std::shared_ptr<spdlog::logger> logger()
{
    return logging::get_logger("ui.dialogs.nvr_import");
}

QString q(const std::string &s)
{
    return QString::fromStdString(s);
}

std::string s(const QString &text)
{
    return text.toStdString();
}

// The choices of the kind drop-down, in order.
const std::vector<std::pair<const char *, NVRType>> &kinds()
{
    // The type goes into the drop-down as item data and is read back from there, so a choice is
    // found by its type and not by its place in this list.
    static const std::vector<std::pair<const char *, NVRType>> list = {
        {"Nx Witness / Hanwha Wave", NVRType::NX_WITNESS},
        {"Hikvision", NVRType::HIKVISION},
        {"Axis Camera", NVRType::AXIS_CAMERA},
    };
    return list;
}

QLabel *title_label(const QString &text)
{
    auto *label = new QLabel(text);
    // A style sheet, not a font: the theme's sheet would override the font.
    label->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold;"));
    return label;
}

// The field's digits as a wall-clock value, without any zone.
LocalDateTime to_local(const QDateTime &dt)
{
    const QDate d = dt.date();
    const QTime t = dt.time();
    // Date and time are taken as the field shows them and the value's time specification is not
    // consulted: 14:05:09.250 stays 14:05:09.250, whatever zone this computer is in.
    const auto day = local_days{year{d.year()} / d.month() / d.day()};
    return LocalDateTime{day.time_since_epoch()} + hours{t.hour()} + minutes{t.minute()} +
           seconds{t.second()} + milliseconds{t.msec()};
}

std::string pattern_time(LocalDateTime t)
{
    // "%Y%m%d_%H%M%S"
    const auto day = floor<days>(t);
    // The whole days are split off first and the remainder is the time of day, with fractions of a
    // second dropped: 14 December 2026, 08:05:09.7 gives "20261214_080509".
    const year_month_day ymd{day};
    const hh_mm_ss hms{floor<seconds>(t - day)};
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02u%02u_%02ld%02ld%02ld", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                  static_cast<long>(hms.seconds().count()));
    return buf;
}

// Every character that is neither a letter or digit of any script nor ".", "_", "-" or a blank
// becomes "_": a camera's name cannot reach outside the output folder.
std::string safe_name(const std::string &name)
{
    // The test looks at one UTF-16 unit at a time: "Gate 1/North" becomes "Gate 1_North", and a
    // symbol stored as two units, such as an emoji, becomes two underscores.
    QString out;
    for (const QChar c : q(name)) {
        if (c.isLetterOrNumber() || c == '.' || c == '_' || c == '-' || c == ' ')
            out += c;
        else
            out += '_';
    }
    // A name of dots alone would still name a folder.
    if (!out.isEmpty() && out.count('.') == out.size())
        out.fill('_');
    // ".." has come out as "__" by now, while "cam.1" keeps its full stop. An empty name stays
    // empty.
    return s(out);
}

std::string utc_now_text()
{
    return utc_now_iso();
}

using nvr::DeviceTime;

// "7 min 30 s ahead of", "2.4 s behind", "within a second of": the recorder's clock against
// this computer's.
std::string offset_words(std::chrono::milliseconds offset)
{
    // This local s hides the text conversion s of this file for the rest of the function.
    const double s = std::abs(static_cast<double>(offset.count())) / 1000.0;
    if (s < 1.0)
        return "within a second of";
    const char *side = offset.count() > 0 ? "ahead of" : "behind";
    if (s < 60.0)
        return fmt::format("{:.1f} s {}", s, side);
    // Rounded to whole seconds before it is divided, so the parts always fit together: 450 s gives
    // 7 min 30 s, and 3599.6 s becomes 3600 and moves on to "1 h 0 min".
    const auto total = static_cast<long long>(std::llround(s));
    if (total < 3600)
        return fmt::format("{} min {} s {}", total / 60, total % 60, side);
    return fmt::format("{} h {} min {}", total / 3600, total / 60 % 60, side);
}

// "UTC+0100" for file names (no ":" in them).
std::string offset_token(std::chrono::seconds east)
{
    const long long total = east.count();
    // The sign is taken off before dividing, because the remainder of a negative number is
    // negative too: -12600 s gives 3 and 30, hence "UTC-0330". Seconds beyond the whole minute are
    // dropped.
    const long long magnitude = total < 0 ? -total : total;
    return fmt::format("UTC{}{:02}{:02}", total < 0 ? '-' : '+', magnitude / 3600,
                       magnitude / 60 % 60);
}

// "20261214T080000Z".
std::string utc_token(DeviceTime t)
{
    std::string text = vtcore::axis::format_utc(t);
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
    text.erase(std::remove(text.begin(), text.end(), ':'), text.end());
    return text;
}

QDateTime whole_seconds(QDateTime t)
{
    // Cuts off the fraction and does not round: 14:05:09.730 becomes 14:05:09.000.
    t.setTime(QTime(t.time().hour(), t.time().minute(), t.time().second()));
    return t;
}

} // namespace

// The base class is initialised before the member, so the label is read from the camera before the
// camera is moved into camera_.
CameraListItem::CameraListItem(nvr::NVRCamera camera, const QString &details)
    : QListWidgetItem(q(camera.display_text()))
    , camera_(std::move(camera))
{
    // Without the selectable flag the tick is the only state a row can have. The item is in no
    // list yet, so these calls emit no itemChanged.
    setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    setCheckState(Qt::Unchecked);
    set_details(details);
}

void CameraListItem::set_details(const QString &details)
{
    // The text is rebuilt from the camera each time, so details replace the earlier ones and never
    // pile up. On a row already in the list, a changed text emits itemChanged, which runs
    // _update_summary.
    const QString name = q(camera_.display_text());
    setText(details.isEmpty() ? name : name + QLatin1Char('\n') + details);
    setToolTip(text());
}

NVRImportDialog::NVRImportDialog(QWidget *parent, const QString &default_output_dir,
                                 std::shared_ptr<Project> project)
    : QDialog(parent)
    , project_(std::move(project))
    , default_output_dir_(default_output_dir.isEmpty() ? QDir::homePath() : default_output_dir)
{
    nvr::install_device_logging();
    setWindowTitle(tr("Import from NVR"));
    setMinimumSize(700, 600);
    setModal(true);

    auto *layout = new QVBoxLayout(this);
    pages_ = new QStackedWidget;
    layout->addWidget(pages_, 1);
    // The order of these three calls gives the pages their numbers 0, 1 and 2, on which
    // _show_page, _update_buttons and _main_clicked rely.
    _build_connection_page();
    _build_camera_page();
    _build_progress_page();

    auto *buttons = new QHBoxLayout;
    back_button_ = new QPushButton(tr("< Back"));
    back_button_->setVisible(false);
    cancel_button_ = new QPushButton(tr("Cancel"));
    main_button_ = new QPushButton(tr("Connect"));
    main_button_->setDefault(true);
    buttons->addWidget(back_button_);
    buttons->addStretch(1);
    buttons->addWidget(cancel_button_);
    buttons->addWidget(main_button_);
    layout->addLayout(buttons);

    connect(back_button_, &QPushButton::clicked, this, &NVRImportDialog::_back_clicked);
    connect(cancel_button_, &QPushButton::clicked, this, &NVRImportDialog::reject);
    connect(main_button_, &QPushButton::clicked, this, &NVRImportDialog::_main_clicked);

    // Both calls need what was built above: _prefill writes into the connection page's fields, and
    // _show_page sets the text and state of the buttons.
    _prefill();
    _show_page(0);
}

NVRImportDialog::~NVRImportDialog()
{
    // A connection attempt still waiting for its recorder ends after the request under way; its
    // answer is dropped.
    ++attempt_;
    connect_stop_.request_stop();
    _release_export();
}

// ---- Pages --------------------------------------------------------------------------------------

void NVRImportDialog::_build_connection_page()
{
    auto *page = new QWidget;
    auto *v = new QVBoxLayout(page);
    v->addWidget(title_label(tr("Connect to NVR")));
    auto *intro = new QLabel(tr("Enter the connection details for your Network Video Recorder."));
    intro->setWordWrap(true);
    v->addWidget(intro);
    v->addSpacing(20);

    auto *form = new QFormLayout;
    type_combo_ = new QComboBox;
    for (const auto &[label, kind] : kinds())
        type_combo_->addItem(tr(label), static_cast<int>(kind));
    form->addRow(tr("NVR Type:"), type_combo_);
    url_edit_ = new QLineEdit;
    url_edit_->setPlaceholderText(QStringLiteral("https://192.168.1.100:7001"));
    form->addRow(tr("Server URL:"), url_edit_);
    username_edit_ = new QLineEdit;
    username_edit_->setPlaceholderText(QStringLiteral("admin"));
    form->addRow(tr("Username:"), username_edit_);
    password_edit_ = new QLineEdit;
    password_edit_->setEchoMode(QLineEdit::Password);
    form->addRow(tr("Password:"), password_edit_);
    verify_ssl_check_ = new QCheckBox(tr("Verify SSL Certificate"));
    verify_ssl_check_->setChecked(true);
    form->addRow(QString(), verify_ssl_check_);
    v->addLayout(form);

    status_label_ = new QLabel;
    status_label_->setWordWrap(true);
    status_label_->setStyleSheet(QStringLiteral("color: grey;"));
    v->addWidget(status_label_);
    trust_button_ = new QPushButton(tr("Trust This Certificate for This Connection"));
    // Stays hidden until _connect_finished reports a certificate that is not trusted; each new
    // attempt hides it again.
    trust_button_->setVisible(false);
    connect(trust_button_, &QPushButton::clicked, this, &NVRImportDialog::_trust_certificate);
    auto *trust_row = new QHBoxLayout;
    trust_row->addWidget(trust_button_);
    trust_row->addStretch(1);
    v->addLayout(trust_row);
    v->addStretch(1);
    pages_->addWidget(page);
}

void NVRImportDialog::_build_camera_page()
{
    auto *page = new QWidget;
    auto *v = new QVBoxLayout(page);
    v->addWidget(title_label(tr("Select Cameras and Time Range")));
    auto *splitter = new QSplitter(Qt::Horizontal);

    auto *left = new QWidget;
    auto *lv = new QVBoxLayout(left);
    lv->setContentsMargins(0, 0, 0, 0);
    lv->addWidget(new QLabel(tr("Available Cameras:")));
    camera_list_ = new QListWidget;
    // Cameras are chosen by their ticks alone; a selection highlight beside them would have no
    // effect on the export.
    camera_list_->setSelectionMode(QAbstractItemView::NoSelection);
    // Each entry's second line (status, recorded range) is read whole at the list's width.
    camera_list_->setWordWrap(true);
    camera_list_->setTextElideMode(Qt::ElideNone);
    camera_list_->setResizeMode(QListView::Adjust);
    camera_list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    lv->addWidget(camera_list_, 1);
    auto *select_row = new QHBoxLayout;
    auto *all = new QPushButton(tr("Select All"));
    auto *none = new QPushButton(tr("Select None"));
    select_row->addWidget(all);
    select_row->addWidget(none);
    lv->addLayout(select_row);
    // Captured by value in both handlers, since this local is gone when a button is clicked. Each
    // row whose tick changes emits itemChanged, so the summary needs no call of its own here.
    const auto tick_all = [this](Qt::CheckState state) {
        for (int i = 0; i < camera_list_->count(); ++i)
            camera_list_->item(i)->setCheckState(state);
    };
    connect(all, &QPushButton::clicked, this, [tick_all] { tick_all(Qt::Checked); });
    connect(none, &QPushButton::clicked, this, [tick_all] { tick_all(Qt::Unchecked); });
    connect(camera_list_, &QListWidget::itemChanged, this, [this] { _update_summary(); });
    splitter->addWidget(left);

    auto *right = new QWidget;
    auto *rv = new QVBoxLayout(right);
    rv->setContentsMargins(0, 0, 0, 0);
    auto *range = new QGroupBox(tr("Time Range"));
    auto *rf = new QFormLayout(range);
    clock_combo_ = new QComboBox;
    // The entries must stand in the order of the Clock values, because later code uses such a
    // value directly as an index into this drop-down and its model.
    clock_combo_->addItem(tr("Recorder's clock"), static_cast<int>(Clock::Recorder));
    clock_combo_->addItem(tr("This computer's clock"), static_cast<int>(Clock::Computer));
    // Connected only after the entries are in: adding the first one changes the current index, and
    // _clock_changed would then read date fields that do not exist yet.
    connect(clock_combo_, &QComboBox::currentIndexChanged, this, &NVRImportDialog::_clock_changed);
    rf->addRow(tr("Clock:"), clock_combo_);
    // Whole seconds: the fields show no fraction, so none is hidden in the range.
    // Until a recorder tells its clock, this computer's digits stand in (read as the recorder's).
    QDateTime now = whole_seconds(QDateTime::currentDateTime());
    // The digits are relabelled and not converted: 14:05:09 local time is held as 14:05:09 UTC,
    // the form in which the fields keep the recorder's wall clock.
    now = QDateTime(now.date(), now.time(), Qt::UTC);
    start_edit_ = new DateTimeField(now.addSecs(-3600));
    start_edit_->setCalendarPopup(true);
    start_edit_->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    end_edit_ = new DateTimeField(now);
    end_edit_->setCalendarPopup(true);
    end_edit_->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    rf->addRow(tr("Start:"), start_edit_);
    rf->addRow(tr("End:"), end_edit_);
    timezone_label_ = new QLabel(tr("Times are the recorder's own clock."));
    timezone_label_->setWordWrap(true);
    timezone_label_->setStyleSheet(QStringLiteral("color: grey;"));
    rf->addRow(tr("Timezone:"), timezone_label_);
    auto *last = new QHBoxLayout;
    static constexpr std::pair<const char *, int> last_choices[] = {
        {"10m", 10}, {"1h", 60}, {"24h", 1440}};
    for (const auto &[label, minutes_] : last_choices) {
        auto *b = new QPushButton(QString::fromLatin1(label));
        b->setMaximumWidth(50);
        b->setStyleSheet(QStringLiteral("padding: 2px 4px;"));
        b->setToolTip(tr("The last %1 of the recorder's footage, ending at its clock now")
                          .arg(QString::fromLatin1(label)));
        // Sets both ends of the range, while the Quick buttons below keep the start and move only
        // the end.
        connect(b, &QPushButton::clicked, this, [this, m = minutes_] { _range_ending_now(m); });
        last->addWidget(b);
        last_buttons_ << b;
    }
    last->addStretch(1);
    rf->addRow(tr("Last:"), last);
    auto *quick = new QHBoxLayout;
    static constexpr std::pair<const char *, int> quick_choices[] = {
        {"1h", 60}, {"4h", 240}, {"24h", 1440}};
    for (const auto &[label, minutes_] : quick_choices) {
        auto *b = new QPushButton(QString::fromLatin1(label));
        b->setMaximumWidth(50);
        // The theme's button padding would leave no room for the text in 50 pixels.
        b->setStyleSheet(QStringLiteral("padding: 2px 4px;"));
        b->setToolTip(tr("The end %1 after the start").arg(QString::fromLatin1(label)));
        connect(b, &QPushButton::clicked, this, [this, m = minutes_] {
            // Adds elapsed time: 4h is 240 * 60 = 14400 s. With the fields in this computer's
            // local time, a daylight-saving change inside the span makes the shown digits differ
            // by an hour more or less.
            end_edit_->setDateTime(start_edit_->dateTime().addSecs(m * 60LL));
        });
        quick->addWidget(b);
    }
    quick->addStretch(1);
    rf->addRow(tr("Quick:"), quick);
    auto *split_row = new QHBoxLayout;
    split_check_ = new QCheckBox(tr("Split Timespan"));
    split_spin_ = new QSpinBox;
    // The lower limit matters to build_jobs: its loop moves forward by this many minutes, and a
    // step of 0 would never reach the end.
    split_spin_->setRange(1, 1440);
    split_spin_->setValue(30);
    split_spin_->setSuffix(tr(" min"));
    split_spin_->setFixedWidth(90);
    split_spin_->setEnabled(false);
    connect(split_check_, &QCheckBox::toggled, split_spin_, &QSpinBox::setEnabled);
    split_row->addWidget(split_check_);
    split_row->addWidget(split_spin_);
    split_row->addStretch(1);
    rf->addRow(split_row);
    rv->addWidget(range);

    auto *output = new QGroupBox(tr("Output Settings"));
    auto *of = new QFormLayout(output);
    auto *dir_row = new QHBoxLayout;
    output_edit_ = new QLineEdit(default_output_dir_);
    auto *browse = new QPushButton(QStringLiteral("..."));
    browse->setMaximumWidth(30);
    browse->setStyleSheet(QStringLiteral("padding: 2px;"));
    connect(browse, &QPushButton::clicked, this, [this] {
        const QString dir = QFileDialog::getExistingDirectory(this, tr("Select Output Directory"),
                                                              output_edit_->text());
        // A cancelled folder dialog returns an empty text; the folder entered before then stays.
        if (!dir.isEmpty())
            output_edit_->setText(dir);
    });
    dir_row->addWidget(output_edit_, 1);
    dir_row->addWidget(browse);
    of->addRow(tr("Directory:"), dir_row);
    // Has no effect for an Axis camera, where build_jobs takes mkv whatever is chosen here.
    format_combo_ = new QComboBox;
    format_combo_->addItems({QStringLiteral("mkv"), QStringLiteral("mp4"), QStringLiteral("avi")});
    of->addRow(tr("Format:"), format_combo_);
    rv->addWidget(output);
    rv->addStretch(1);
    splitter->addWidget(right);
    splitter->setSizes({350, 350});
    v->addWidget(splitter, 1);

    summary_label_ = new QLabel(tr("No cameras selected"));
    summary_label_->setStyleSheet(QStringLiteral("color: grey;"));
    v->addWidget(summary_label_);
    pages_->addWidget(page);
}

void NVRImportDialog::_build_progress_page()
{
    auto *page = new QWidget;
    auto *v = new QVBoxLayout(page);
    v->addWidget(title_label(tr("Exporting Video")));

    auto *overall = new QGroupBox(tr("Overall Progress"));
    auto *ov = new QVBoxLayout(overall);
    overall_bar_ = new QProgressBar;
    // Stands in until _start_export sets the range to the number of jobs; from then on this bar
    // counts files and not per cent.
    overall_bar_->setRange(0, 100);
    overall_bar_->setValue(0);
    overall_status_ = new QLabel(tr("Preparing..."));
    overall_status_->setWordWrap(true);
    ov->addWidget(overall_bar_);
    ov->addWidget(overall_status_);
    v->addWidget(overall);

    auto *current = new QGroupBox(tr("Current Download"));
    auto *cv = new QVBoxLayout(current);
    file_label_ = new QLabel;
    file_label_->setWordWrap(true);
    current_bar_ = new QProgressBar;
    current_bar_->setRange(0, 100);
    current_bar_->setValue(0);
    skip_button_ = new QPushButton(tr("Skip This Download"));
    skip_button_->setEnabled(false);
    connect(skip_button_, &QPushButton::clicked, this, [this] {
        // The worker exists only once an export has started and is kept after its end, so both
        // conditions are needed.
        if (export_worker_ && !export_finished_)
            export_worker_->skip_current();
    });
    auto *current_row = new QHBoxLayout;
    current_row->addWidget(current_bar_, 1);
    current_row->addWidget(skip_button_);
    cv->addWidget(file_label_);
    cv->addLayout(current_row);
    v->addWidget(current);

    auto *log = new QGroupBox(tr("Export Log"));
    auto *lv = new QVBoxLayout(log);
    log_list_ = new QListWidget;
    // A long error is read whole: lines wrap at the pane's width.
    log_list_->setWordWrap(true);
    log_list_->setTextElideMode(Qt::ElideNone);
    log_list_->setResizeMode(QListView::Adjust);
    log_list_->setUniformItemSizes(false);
    log_list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    lv->addWidget(log_list_);
    auto *report_row = new QHBoxLayout;
    report_button_ = new QPushButton(tr("Save Acquisition Report..."));
    // Enabled by _all_completed, when the session holds the final state of the jobs.
    report_button_->setEnabled(false);
    connect(report_button_, &QPushButton::clicked, this, &NVRImportDialog::_save_report);
    report_row->addStretch(1);
    report_row->addWidget(report_button_);
    lv->addLayout(report_row);
    v->addWidget(log, 1);
    pages_->addWidget(page);
}

void NVRImportDialog::_prefill()
{
    if (!project_)
        return;
    // A project without saved connection settings, or with something other than an object under
    // the key, leaves the page at its defaults.
    const auto it = project_->settings.find(SETTINGS_KEY);
    if (it == project_->settings.end() || !it->is_object())
        return;
    const Json &saved = *it;
    // A key that is absent or holds no string gives an empty text, which the lines below treat as
    // nothing saved. The type is checked before get, which would throw on a mismatch.
    const auto text = [&](const char *key) {
        const auto v = saved.find(key);
        return v != saved.end() && v->is_string() ? q(v->get<std::string>()) : QString();
    };
    if (const QString url = text("server_url"); !url.isEmpty())
        url_edit_->setText(url);
    if (const QString user = text("username"); !user.isEmpty())
        username_edit_->setText(user);
    // A certificate trusted without verification was trusted for that one connection: the box
    // starts ticked again whatever was chosen last time.
    if (const QString kind = text("nvr_type"); !kind.isEmpty()) {
        // A type name that is not recognised, or that the drop-down does not offer, leaves the
        // first entry selected.
        if (const auto type = vtcore::adapters::nvr_type_from_name(s(kind))) {
            const int index = type_combo_->findData(static_cast<int>(*type));
            if (index >= 0)
                type_combo_->setCurrentIndex(index);
        }
    }
}

void NVRImportDialog::_show_page(int index)
{
    pages_->setCurrentIndex(index);
    // Back leads only from the camera page to the connection page. There is no way back from the
    // progress page, since the export's session and worker are set up once.
    back_button_->setVisible(index == 1);
    _update_buttons();
}

void NVRImportDialog::_update_buttons()
{
    // Text and state are worked out afresh from the page, connecting_, the ticks and
    // export_finished_. Code that changes one of these has to call this function, or the button
    // keeps its old state.
    switch (pages_->currentIndex()) {
    case 0:
        main_button_->setText(tr("Connect"));
        main_button_->setEnabled(!connecting_);
        break;
    case 1: {
        main_button_->setText(tr("Start Export"));
        bool any = false;
        for (int i = 0; i < camera_list_->count() && !any; ++i)
            any = camera_list_->item(i)->checkState() == Qt::Checked;
        main_button_->setEnabled(any);
        break;
    }
    default:
        main_button_->setText(tr("Close"));
        main_button_->setEnabled(export_finished_);
        break;
    }
}

void NVRImportDialog::_update_summary()
{
    QStringList names;
    // The cast to CameraListItem holds because _connect_finished puts nothing else into this list;
    // a row of another type must not be added.
    for (int i = 0; i < camera_list_->count(); ++i)
        if (camera_list_->item(i)->checkState() == Qt::Checked)
            names << q(static_cast<CameraListItem *>(camera_list_->item(i))->camera().name);
    if (names.isEmpty())
        summary_label_->setText(tr("No cameras selected"));
    else if (names.size() == 1)
        summary_label_->setText(tr("1 camera selected: %1").arg(names.front()));
    else
        summary_label_->setText(tr("%1 cameras selected").arg(names.size()));
    // Start Export depends on the same ticks as the summary, so the two are refreshed together.
    _update_buttons();
}

void NVRImportDialog::_set_status(const QString &text, const QString &colour)
{
    status_label_->setText(text);
    status_label_->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
}

void NVRImportDialog::_main_clicked()
{
    switch (pages_->currentIndex()) {
    case 0:
        _connect();
        break;
    case 1:
        _start_export();
        break;
    default:
        if (export_finished_)
            accept();
        break;
    }
}

void NVRImportDialog::_back_clicked()
{
    // The connection and the camera rows are kept; they are replaced only when another attempt
    // succeeds.
    if (pages_->currentIndex() == 1)
        _show_page(0);
}

// ---- Connecting ---------------------------------------------------------------------------------

nvr::NVRConnection NVRImportDialog::_connection_from_fields() const
{
    nvr::NVRConnection c;
    c.nvr_type = static_cast<NVRType>(type_combo_->currentData().toInt());
    std::string url = s(url_edit_->text().trimmed());
    if (url.rfind("http", 0) != 0)
        url = "https://" + url;
    c.server_url = url;
    c.username = s(username_edit_->text().trimmed());
    // Taken exactly as typed, unlike the address and the user name: blanks at either end may
    // belong to a password.
    c.password = s(password_edit_->text());
    c.verify_ssl = verify_ssl_check_->isChecked();
    c.timeout = CONNECT_TIMEOUT_SECONDS;
    return c;
}

void NVRImportDialog::_connect()
{
    if (connecting_)
        return;
    if (url_edit_->text().trimmed().isEmpty()) {
        QMessageBox::warning(this, tr("Error"), tr("Please enter a server URL"));
        return;
    }
    if (username_edit_->text().trimmed().isEmpty()) {
        QMessageBox::warning(this, tr("Error"), tr("Please enter a username"));
        return;
    }
    // Read here, on the window's thread, because the background attempt must not touch widgets. It
    // works on its own copy, so later edits in the fields do not reach it.
    const nvr::NVRConnection connection = _connection_from_fields();
    trust_button_->setVisible(false);
    _set_status(tr("Connecting..."), QStringLiteral("orange"));
    connecting_ = true;
    // The number travels with the watcher's handler and is compared with attempt_ when the answer
    // arrives.
    const int attempt = ++attempt_;
    _update_buttons();

    // The recorder may take its time (or never answer before the time-out): the attempt runs in
    // the background and its watcher reports back on this thread. A dialog closed meanwhile
    // takes its watcher along and asks the attempt to stop.
    connect_stop_ = std::stop_source();
    auto *watcher = new QFutureWatcher<nvr::RecorderConnection>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, attempt] {
        nvr::RecorderConnection found = watcher->result();
        watcher->deleteLater();
        _connect_finished(attempt, std::move(found.adapter), std::move(found.cameras),
                          std::move(found.archive), std::move(found.problem));
    });
    // The token comes from the source just created. A source that was once asked to stop keeps
    // that state, so reusing it would carry an earlier Cancel into this attempt.
    connect_future_ = QtConcurrent::run([connection, stop = connect_stop_.get_token()] {
        return nvr::connect_recorder(connection, stop);
    });
    // Set after the finished handler is connected, so that an attempt that ends very quickly is
    // still reported.
    watcher->setFuture(connect_future_);
}

bool NVRImportDialog::connect_attempt_running() const
{
    // Differs from connecting_: after _stop_connecting that flag is false at once, while the
    // attempt itself may still be finishing its request.
    return connect_future_.isRunning();
}

void NVRImportDialog::_connect_finished(int attempt, std::shared_ptr<nvr::NVRBase> adapter,
                                        std::vector<nvr::NVRCamera> cameras, ArchiveRanges archive,
                                        std::optional<nvr::ConnectionProblem> problem)
{
    // For example, attempt 1 is stopped, which raises attempt_ to 2, and the next click makes it
    // 3. The late answer still carries 1 and is dropped, although connecting_ is true again.
    if (attempt != attempt_ || !connecting_)
        return; // stopped by the user, or replaced by a newer attempt
    connecting_ = false;
    if (problem) {
        _set_status(tr("Connection failed: %1").arg(q(problem->message)), QStringLiteral("red"));
        // Offered only while verification is on. With the box already cleared, the button would
        // just repeat the attempt that failed.
        trust_button_->setVisible(problem->kind ==
                                      nvr::ConnectionProblem::Kind::CertificateNotTrusted &&
                                  verify_ssl_check_->isChecked());
        _update_buttons();
        return;
    }
    // The earlier recorder is let go only now that the new one has answered, so a failed attempt
    // leaves the former connection in place.
    if (adapter_)
        adapter_->disconnect();
    adapter_ = std::move(adapter);
    cameras_ = std::move(cameras);
    archive_ = std::move(archive);
    // Reached only after success, so an address or user name that did not work never replaces the
    // saved ones.
    _save_connection_settings(adapter_->connection());
    // The fields start on the recorder's clock, at its latest footage.
    clock_combo_->blockSignals(true);
    // Done with signals blocked: _clock_changed would otherwise convert the old digits with the
    // previous recorder's clock. fields_clock_ is therefore set by hand below.
    clock_combo_->setCurrentIndex(static_cast<int>(Clock::Recorder));
    clock_combo_->blockSignals(false);
    fields_clock_ = Clock::Recorder;
    // Comes before the rows are built, because _camera_details converts each recorded range with
    // this clock. A recorder that gave no reading gets a default RecorderClock.
    set_recorder_clock(adapter_->last_clock().value_or(nvr::RecorderClock{}));
    camera_list_->clear();
    for (const auto &camera : cameras_)
        camera_list_->addItem(new CameraListItem(camera, _camera_details(camera)));
    _set_status(tr("Connected - %1 cameras found").arg(cameras_.size()), QStringLiteral("green"));
    // Needs both the clock and archive_ from above. It also replaces the digits left in the fields
    // from before this connection.
    _range_ending_now(60);
    _update_summary();
    _show_page(1);
}

void NVRImportDialog::_stop_connecting()
{
    if (!connecting_)
        return;
    connecting_ = false;
    // Clearing connecting_ is not enough: a new attempt sets it again, and only the changed number
    // then tells the old answer from the new one.
    ++attempt_;
    connect_stop_.request_stop();
    _set_status(tr("Stopped waiting for the recorder."), QStringLiteral("grey"));
    logger()->info("NVR connection attempt stopped by the user");
    _update_buttons();
}

void NVRImportDialog::_trust_certificate()
{
    // Only for this connection: the box starts ticked again the next time the dialog opens.
    verify_ssl_check_->setChecked(false);
    trust_button_->setVisible(false);
    // Runs after the box is cleared, since _connect reads the box through _connection_from_fields.
    // The export reads it the same way later and so uses the same setting.
    _connect();
}

void NVRImportDialog::_save_connection_settings(const nvr::NVRConnection &connection)
{
    if (!project_)
        return;
    // The password is left out, and the address goes through address_without_credentials first, so
    // that a login typed into the address is not stored with the project.
    project_->settings[SETTINGS_KEY] =
        Json{{"server_url", nvr::address_without_credentials(connection.server_url)},
             {"username", connection.username},
             {"verify_ssl", connection.verify_ssl},
             {"nvr_type", std::string(vtcore::adapters::nvr_type_name(connection.nvr_type))}};
    project_->is_modified = true;
}

void NVRImportDialog::set_recorder_clock(nvr::RecorderClock clock)
{
    // Both ends are read as instants with the old clock before clock_ is replaced. Read
    // afterwards, the same digits would be converted with the new clock and could mean another
    // range.
    const DeviceTime start = start_device_time();
    const DeviceTime end = end_device_time();
    clock_ = std::move(clock);
    // This computer's clock can stand for the recorder's only through a measured offset.
    auto *model = qobject_cast<QStandardItemModel *>(clock_combo_->model());
    // The pointer stays null if the model is of another kind or lacks the row, and the entry is
    // then left as it is.
    if (auto *item = model ? model->item(static_cast<int>(Clock::Computer)) : nullptr)
        item->setEnabled(clock_->offset.has_value());
    // This switch runs _clock_changed, which reads the fields when there is no longer an offset to
    // convert them by. The set_range below puts back the instants read at the top.
    if (!clock_->offset && shown_clock() == Clock::Computer)
        clock_combo_->setCurrentIndex(static_cast<int>(Clock::Recorder));
    set_range(start, end);
    _update_timezone_note();
}

NVRImportDialog::Clock NVRImportDialog::shown_clock() const
{
    // The drop-down's choice, which can be ahead of fields_clock_: between a change of the
    // drop-down and the next set_range, the digits still belong to the other clock.
    return static_cast<Clock>(clock_combo_->currentData().toInt());
}

DeviceTime NVRImportDialog::_field_time(const QDateTimeEdit *edit, Clock clock) const
{
    const nvr::RecorderClock rc = recorder_clock();
    const QDateTime value = edit->dateTime();
    if (clock == Clock::Computer) {
        // set_range has put the fields into local time for this clock, so the milliseconds since
        // the epoch are a true instant on this computer.
        const nvr::ComputerTime t{milliseconds(value.toMSecsSinceEpoch())};
        if (const auto device = rc.from_computer(t))
            return *device;
    }
    // Used for the recorder's clock, and also when from_computer gives no value: the digits are
    // then read as the recorder's own.
    return rc.from_local(to_local(value));
}

QDateTime NVRImportDialog::_field_value(DeviceTime t, Clock clock) const
{
    const nvr::RecorderClock rc = recorder_clock();
    if (clock == Clock::Computer) {
        // The counterpart of _field_time. Fractions of a second are dropped on the way into a
        // field, so only whole seconds survive the trip there and back unchanged.
        if (const auto computer = rc.to_computer(t))
            return whole_seconds(QDateTime::fromMSecsSinceEpoch(
                computer->time_since_epoch().count(), QTimeZone::systemTimeZone()));
    }
    // The recorder's wall clock is held as plain digits (a UTC value): read as this computer's
    // local time, a recorder time inside this computer's skipped daylight-saving hour would move.
    const LocalDateTime wall = rc.to_local(t);
    const auto day = floor<days>(wall);
    const year_month_day ymd{day};
    const hh_mm_ss hms{floor<seconds>(wall - day)};
    return QDateTime(QDate(static_cast<int>(ymd.year()), static_cast<int>(unsigned(ymd.month())),
                           static_cast<int>(unsigned(ymd.day()))),
                     QTime(static_cast<int>(hms.hours().count()),
                           static_cast<int>(hms.minutes().count()),
                           static_cast<int>(hms.seconds().count())),
                     Qt::UTC);
}

DeviceTime NVRImportDialog::start_device_time() const
{
    // Uses fields_clock_ and not shown_clock(): inside _clock_changed the drop-down already names
    // the new clock while the digits are still those of the old one.
    return _field_time(start_edit_, fields_clock_);
}

DeviceTime NVRImportDialog::end_device_time() const
{
    return _field_time(end_edit_, fields_clock_);
}

void NVRImportDialog::set_range(DeviceTime start, DeviceTime end)
{
    // The only step that brings fields_clock_ in line with the drop-down, which is why the old
    // ends must be read before this function is called.
    fields_clock_ = shown_clock();
    // The edits must have their time specification before they get their values, because a
    // date-time edit holds its value in its own specification.
    const Qt::TimeSpec spec = fields_clock_ == Clock::Computer ? Qt::LocalTime : Qt::UTC;
    for (QDateTimeEdit *edit : {start_edit_, end_edit_})
        edit->setTimeSpec(spec);
    start_edit_->setDateTime(_field_value(start, fields_clock_));
    end_edit_->setDateTime(_field_value(end, fields_clock_));
}

void NVRImportDialog::_clock_changed(int)
{
    // The same instants, shown in the other clock.
    const DeviceTime start = start_device_time();
    const DeviceTime end = end_device_time();
    // With a recorder 7 min 30 s ahead and both clocks in the same zone, a start shown as 14:07:30
    // turns into 14:00:00 on this computer's clock; the footage asked for is the same.
    set_range(start, end);
    _update_timezone_note();
    _refresh_camera_details();
}

void NVRImportDialog::_range_ending_now(int minutes_long)
{
    const nvr::RecorderClock rc = recorder_clock();
    const auto computer_now = time_point_cast<milliseconds>(system_clock::now());
    // The recorder's present time by its measured offset. Without an offset, this computer's time
    // is used as it is.
    DeviceTime end = rc.from_computer(computer_now).value_or(DeviceTime(computer_now));
    // A recorder whose footage stops earlier (a camera that stopped recording) offers its
    // latest footage instead of an empty hour.
    std::optional<DeviceTime> latest;
    // Looks at all cameras of the recorder, ticked or not, and skips those that report no end.
    for (const auto &[id, range] : archive_)
        if (range.second && (!latest || *range.second > *latest))
            latest = range.second;
    // Moves the end only backwards: at 14:05 with the latest footage at 13:20, a choice of 60
    // minutes gives 12:20 to 13:20. Footage reported as later than now does not move it.
    if (latest && *latest < end)
        end = *latest;
    // Cut before the start is worked out from it, so both ends are whole seconds and the fields
    // show the range exactly.
    end = floor<seconds>(end);
    set_range(end - minutes(minutes_long), end);
}

QString NVRImportDialog::_camera_details(const nvr::NVRCamera &camera) const
{
    QString status = q(camera.status.empty() ? std::string("status unknown") : camera.status);
    const auto it = archive_.find(camera.id);
    // A range that lacks either end counts as not reported, since the text below needs both.
    if (it == archive_.end() || !it->second.first || !it->second.second)
        return status + tr(" \u00b7 no recorded range reported");
    // The times follow the clock chosen in the drop-down, so the rows have to be rebuilt whenever
    // that choice changes.
    const Clock clock = shown_clock();
    const QString format = QStringLiteral("yyyy-MM-dd HH:mm");
    return status + tr(" \u00b7 recorded %1 to %2")
                        .arg(_field_value(*it->second.first, clock).toString(format),
                             _field_value(*it->second.second, clock).toString(format));
}

void NVRImportDialog::_refresh_camera_details()
{
    // Changes only the text and tool tip of the existing rows. Building new rows here would lose
    // the ticks.
    for (int i = 0; i < camera_list_->count(); ++i) {
        auto *item = static_cast<CameraListItem *>(camera_list_->item(i));
        item->set_details(_camera_details(item->camera()));
    }
}

void NVRImportDialog::_update_timezone_note()
{
    const nvr::RecorderClock rc = recorder_clock();
    // A zone's offset can change with daylight saving, so the one shown is the offset in force at
    // the end of the chosen range.
    const std::string zone = rc.zone_known()
                                 ? rc.zone_name() + ", " +
                                       vtcore::adapters::format_utc_offset(
                                           rc.utc_offset_at(floor<milliseconds>(end_device_time())))
                                 : std::string();
    const std::string offset =
        rc.offset ? offset_words(*rc.offset) + " this computer's clock" : std::string();
    QString text;
    if (shown_clock() == Clock::Computer) {
        text = tr("Times are this computer's clock (%1). The recorder's clock%2 is %3; the range "
                  "is converted to it.")
                   .arg(QString::fromUtf8(QTimeZone::systemTimeZoneId()),
                        zone.empty() ? QString() : QStringLiteral(" (%1)").arg(q(zone)), q(offset));
    } else if (rc.zone_known()) {
        text = tr("Times are the recorder's own clock: %1%2.")
                   .arg(q(zone), offset.empty() ? QString() : tr(", %1").arg(q(offset)));
    } else {
        text = tr("Times are the recorder's own clock. It names no time zone that can be read, "
                  "so its times are recorded as it shows them, without UTC%1.")
                   .arg(offset.empty() ? QString() : tr("; it is %1").arg(q(offset)));
    }
    // Said only once a recorder is connected; before that, a missing offset just means that no
    // clock has been asked for.
    if (!rc.offset && adapter_)
        text += tr(" Its clock could not be measured, so this computer's clock cannot be used.");
    timezone_label_->setText(text);
}

// ---- Exporting ----------------------------------------------------------------------------------

std::vector<nvr::ExportJob> NVRImportDialog::build_jobs() const
{
    const nvr::NVRConnection connection = _connection_from_fields();
    const nvr::RecorderClock rc = recorder_clock();
    // An Axis camera is written as mkv regardless of the drop-down. The same value is used for the
    // job and for the file's ending.
    const std::string format = connection.nvr_type == NVRType::AXIS_CAMERA
                                   ? std::string("mkv")
                                   : s(format_combo_->currentText());
    const DeviceTime start = start_device_time();
    const DeviceTime end = end_device_time();
    std::vector<std::pair<DeviceTime, DeviceTime>> intervals;
    if (split_check_->isChecked()) {
        const minutes step{split_spin_->value()};
        // The last piece is cut at the end of the range: 10:00 to 11:15 in steps of 30 minutes
        // gives 10:00-10:30, 10:30-11:00 and 11:00-11:15. A start at or after the end gives no
        // piece at all.
        for (DeviceTime t = start; t < end; t += step)
            intervals.emplace_back(t, std::min<DeviceTime>(t + step, end));
    } else {
        intervals.emplace_back(start, end);
    }
    const std::filesystem::path dir = s(output_edit_->text().trimmed());
    std::vector<nvr::ExportJob> jobs;
    for (int i = 0; i < camera_list_->count(); ++i) {
        if (camera_list_->item(i)->checkState() != Qt::Checked)
            continue;
        const auto &camera = static_cast<CameraListItem *>(camera_list_->item(i))->camera();
        // One job for each ticked camera and interval: two cameras and three intervals make six
        // jobs, ordered camera by camera.
        for (const auto &[a, b] : intervals) {
            nvr::ExportJob job;
            // The worker's signals name a job by this text, and the handlers look the job up with
            // it.
            job.id = s(QUuid::createUuid().toString(QUuid::WithoutBraces));
            job.camera = camera;
            job.start_time = a;
            job.end_time = b;
            job.format = format;
            job.clock = rc;
            // The recorder's wall clock as its footage shows it, its offset from UTC, and the
            // start in UTC: one name for every kind of recorder.
            std::string name = safe_name(camera.name) + "_" + pattern_time(rc.to_local(a)) + "-" +
                               pattern_time(rc.to_local(b));
            // Gives for instance "Gate
            // 1_20261214_090000-20261214_093000_UTC+0100_20261214T080000Z". When daylight saving
            // ends, the wall clock shows one hour twice; the offset and the UTC start keep the two
            // names apart. Without a known zone neither can be worked out, and the name says so.
            name += rc.zone_known() ? "_" + offset_token(rc.utc_offset_at(a)) + "_" + utc_token(a)
                                    : std::string("_device-time");
            job.output_path = (dir / (name + "." + format)).string();
            jobs.push_back(std::move(job));
        }
    }
    return jobs;
}

QString NVRImportDialog::time_range_text(const nvr::ExportJob &job) const
{
    // Uses the clock stored in the job, so the text matches the one the job was built with even if
    // the dialog's clock changes later.
    return q(nvr::device_range_text(job.start_time, job.end_time, job.clock));
}

void NVRImportDialog::_start_export()
{
    // The checks come before anything is changed: once the progress page is shown there is no way
    // back to correct the entries.
    bool any = false;
    for (int i = 0; i < camera_list_->count() && !any; ++i)
        any = camera_list_->item(i)->checkState() == Qt::Checked;
    if (!any) {
        QMessageBox::warning(this, tr("Error"), tr("Please select at least one camera"));
        return;
    }
    const QString dir = output_edit_->text().trimmed();
    if (dir.isEmpty()) {
        QMessageBox::warning(this, tr("Error"), tr("Please select an output directory"));
        return;
    }
    // Compared as device times and not as digits. Equal ends are refused too, since they leave
    // nothing to download.
    if (start_device_time() >= end_device_time()) {
        QMessageBox::warning(this, tr("Error"), tr("End time must be after start time"));
        return;
    }
    // mkpath also succeeds when the folder already exists, so only a folder that cannot be made
    // stops the export.
    if (!QDir().mkpath(dir)) {
        QMessageBox::warning(this, tr("Error"),
                             tr("The output directory %1 cannot be created").arg(dir));
        return;
    }
    _show_page(2);
    cancel_button_->setText(tr("Cancel Export"));

    const nvr::NVRConnection connection = _connection_from_fields();
    export_connection_ = connection;
    const std::vector<nvr::ExportJob> jobs = build_jobs();

    // What the acquisition report is made from. It is filled in now, so that later changes to the
    // fields cannot alter what is recorded about this export.
    nvr::AcquisitionSession session;
    session.nvr_type_value = std::string(vtcore::adapters::nvr_type_value(connection.nvr_type));
    session.address = nvr::address_without_credentials(connection.server_url);
    session.username = connection.username;
    session.start_time = start_device_time();
    session.end_time = end_device_time();
    session.clock = recorder_clock();
    session.entered_in = shown_clock() == Clock::Computer ? "computer" : "recorder";
    if (split_check_->isChecked())
        session.split_minutes = split_spin_->value();
    // Taken from the first job where there is one, because build_jobs may have set a format other
    // than the one in the drop-down.
    session.format = jobs.empty() ? s(format_combo_->currentText()) : jobs.front().format;
    session.output_dir = s(dir);
    session.started_utc = utc_now_text();
    // A copy of the jobs before any download; _refresh_session_jobs later replaces it with the
    // worker's list and its results.
    session.jobs = jobs;
    session_ = std::move(session);

    // Created without a Qt parent; _release_export is what deletes it.
    export_worker_ = new nvr::ExportWorker(connection);
    for (const auto &job : jobs)
        export_worker_->add_job(job);
    // The queued connections make the slots run in the dialog's own thread, where widgets may be
    // changed, whichever thread emits. They are made before the thread starts, so no early signal
    // is missed.
    connect(export_worker_, &nvr::ExportWorker::job_started, this, &NVRImportDialog::_job_started,
            Qt::QueuedConnection);
    connect(export_worker_, &nvr::ExportWorker::job_progress, this, &NVRImportDialog::_job_progress,
            Qt::QueuedConnection);
    connect(export_worker_, &nvr::ExportWorker::job_completed, this,
            &NVRImportDialog::_job_completed, Qt::QueuedConnection);
    connect(export_worker_, &nvr::ExportWorker::job_failed, this, &NVRImportDialog::_job_failed,
            Qt::QueuedConnection);
    connect(export_worker_, &nvr::ExportWorker::job_cancelled, this,
            &NVRImportDialog::_job_cancelled, Qt::QueuedConnection);
    connect(export_worker_, &nvr::ExportWorker::all_completed, this,
            &NVRImportDialog::_all_completed, Qt::QueuedConnection);
    export_thread_ = new nvr::ExportThread(export_worker_);

    overall_status_->setText(tr("Exporting %1 file(s)...").arg(jobs.size()));
    // At least 1, since a range of 0 to 0 turns a progress bar into a busy indicator.
    overall_bar_->setRange(0, std::max<int>(1, static_cast<int>(jobs.size())));
    overall_bar_->setValue(0);
    skip_button_->setEnabled(true);
    logger()->info("NVR export of {} file(s) from {} started", jobs.size(), session_->address);
    export_thread_->start();
}

void NVRImportDialog::_job_started(const QString &id)
{
    // The signal carries only the id; the details come from the worker's record of the job. An id
    // it does not know is ignored.
    const auto job = export_worker_ ? export_worker_->job(s(id)) : std::nullopt;
    if (!job)
        return;
    const QString range = time_range_text(*job);
    file_label_->setText(tr("Downloading: %1 %2").arg(q(job->filename()), range));
    current_bar_->setValue(0);
    log_list_->addItem(tr("Starting: %1 %2").arg(q(job->camera.name), range));
}

void NVRImportDialog::_job_progress(const QString &, int percent)
{
    current_bar_->setValue(percent);
}

void NVRImportDialog::_job_completed(const QString &id, const QString &path)
{
    const auto job = export_worker_ ? export_worker_->job(s(id)) : std::nullopt;
    if (!job)
        return;
    // A partial file is kept, so apart from this line in the log it is treated like a complete
    // one: it is added to the files and results below.
    if (job->status == "partial")
        log_list_->addItem(
            tr("◐ Partial: %1 %2 - %3; kept")
                .arg(q(job->camera.name), time_range_text(*job), q(job->partial_reason)));
    else
        log_list_->addItem(tr("✓ Complete: %1 %2").arg(q(job->camera.name), time_range_text(*job)));
    if (!job->sha256.empty())
        log_list_->addItem(tr("    SHA-256 %1").arg(q(job->sha256)));
    // The file list and export_results_ get one entry each per kept file, so equal positions in
    // the two belong to the same file.
    exported_files_ << path;
    export_results_.push_back(
        Json{{"path", s(path)},
             {"nvr_type", export_connection_ ? std::string(vtcore::adapters::nvr_type_value(
                                                   export_connection_->nvr_type))
                                             : std::string()},
             {"camera", nvr::camera_record(job->camera)}});
    _update_overall();
}

void NVRImportDialog::_job_failed(const QString &id, const QString &error)
{
    const auto job = export_worker_ ? export_worker_->job(s(id)) : std::nullopt;
    if (!job)
        return;
    // A failed job adds nothing to the file list; it appears only in the log, in the overall count
    // and in the session's jobs.
    log_list_->addItem(tr("✗ Failed: %1 %2 - %3")
                           .arg(q(job->camera.name), time_range_text(*job),
                                q(nvr::describe_export_error(s(error)))));
    _update_overall();
}

void NVRImportDialog::_job_cancelled(const QString &id)
{
    const auto job = export_worker_ ? export_worker_->job(s(id)) : std::nullopt;
    if (!job)
        return;
    log_list_->addItem(tr("✗ Cancelled: %1 %2 - nothing was kept")
                           .arg(q(job->camera.name), time_range_text(*job)));
    _update_overall();
}

void NVRImportDialog::_update_overall()
{
    if (!export_worker_)
        return;
    // Counted afresh from the worker's list, so a repeated call cannot count a job twice. Failures
    // and cancellations count as ended too: two kept and one failed out of five put the bar at 3.
    int ended = 0;
    for (const auto &j : export_worker_->jobs())
        if (j.kept() || j.status == "failed" || j.status == "cancelled")
            ++ended;
    overall_bar_->setValue(ended);
}

void NVRImportDialog::_refresh_session_jobs()
{
    if (session_ && export_worker_)
        session_->jobs = export_worker_->jobs();
}

void NVRImportDialog::_all_completed(int total, int successful, int failed)
{
    // Must come before the partial files are counted below, which reads the session's jobs and not
    // the worker's.
    _refresh_session_jobs();
    // Waits until the thread has really ended, so that reject afterwards does not take the export
    // for one still in progress.
    if (export_thread_)
        export_thread_->wait();
    export_finished_ = true;
    int partial = 0;
    // Partial files are shown as a share of the successful ones: "3 successful (1 partial)" means
    // three files, of which one is partial.
    if (session_)
        for (const auto &j : session_->jobs)
            partial += j.status == "partial";
    overall_status_->setText(
        partial == 0 ? tr("Complete: %1 successful, %2 failed").arg(successful).arg(failed)
                     : tr("Complete: %1 successful (%2 partial), %3 failed")
                           .arg(successful)
                           .arg(partial)
                           .arg(failed));
    overall_bar_->setValue(overall_bar_->maximum());
    file_label_->clear();
    current_bar_->setValue(100);
    skip_button_->setEnabled(false);
    report_button_->setEnabled(true);
    cancel_button_->setVisible(false);
    _update_buttons();
    logger()->info("NVR export finished: {} job(s), {} successful, {} failed", total, successful,
                   failed);
    // An export that kept no file ends without this signal, so receivers are never handed an empty
    // list.
    if (!exported_files_.isEmpty())
        emit import_completed(exported_files_);
}

bool NVRImportDialog::save_report_to(const QString &path, QString *error) const
{
    if (!session_) {
        if (error)
            *error = tr("No export was made");
        return false;
    }
    // A copy, so that each save carries its own time of making and the stored session stays
    // unchanged.
    nvr::AcquisitionSession session = *session_;
    session.made_utc = utc_now_text();
    const std::string failure =
        write_file_atomically(s(path), nvr::acquisition_report_html(session));
    if (!failure.empty()) {
        if (error)
            *error = q(failure);
        return false;
    }
    return true;
}

void NVRImportDialog::_save_report()
{
    const QString dir = output_edit_->text().trimmed();
    const QString path = QFileDialog::getSaveFileName(
        this, tr("Save Acquisition Report"), QDir(dir).filePath(QStringLiteral("acquisition.html")),
        tr("HTML Files (*.html *.htm)"));
    if (path.isEmpty())
        return;
    QString error;
    if (save_report_to(path, &error))
        log_list_->addItem(tr("Acquisition report saved: %1").arg(path));
    else
        QMessageBox::warning(this, tr("Error"), tr("The report was not saved: %1").arg(error));
}

// ---- Closing ------------------------------------------------------------------------------------

void NVRImportDialog::reject()
{
    // Cancel, Escape and the window's close button all lead here. While an attempt is waiting, the
    // call only stops it and the window stays open; a second one closes it.
    if (connecting_) {
        // The first Cancel stops waiting for a recorder that does not answer.
        _stop_connecting();
        return;
    }
    if (export_thread_ && export_thread_->isRunning()) {
        // The question box runs its own event loop, so job signals keep arriving while it is open.
        // Anything but Yes leaves the export running.
        const auto answer = QMessageBox::question(
            this, tr("Cancel Export"), tr("Export is in progress. Cancel the remaining downloads?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return;
        if (export_worker_)
            export_worker_->cancel();
        // A limited wait, so that a slow download cannot block the window for good. If the thread
        // is still running afterwards, _release_export deals with it when the dialog is destroyed.
        export_thread_->wait(CANCEL_WAIT_MS);
        _refresh_session_jobs();
    }
    if (adapter_)
        adapter_->disconnect();
    QDialog::reject();
}

void NVRImportDialog::_release_export()
{
    if (!export_worker_)
        return;
    // Cut first, so that the outcomes of the jobs cancelled below do not reach a dialog that is
    // being destroyed.
    export_worker_->disconnect(this);
    if (export_thread_ && export_thread_->isRunning()) {
        export_worker_->cancel();
        // Lives on until its download has ended, then both are released.
        auto *worker = export_worker_;
        auto *thread = export_thread_;
        // Tied to the application from here on, because the thread has to outlive the dialog.
        thread->setParent(QCoreApplication::instance());
        connect(thread, &QThread::finished, thread, [thread, worker] {
            worker->deleteLater();
            thread->deleteLater();
        });
        // Destroying a QThread object that is still running aborts the program, so quitting waits
        // for the download to end.
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, thread,
                [thread] { thread->wait(); });
        // The thread may have ended between the isRunning test and the connection to finished;
        // that signal is then missed and the release has to be done here. Calling deleteLater
        // twice on an object does no harm.
        if (thread->isFinished()) {
            worker->deleteLater();
            thread->deleteLater();
        }
    } else {
        if (export_thread_)
            export_thread_->wait();
        // The thread has ended by now and goes first, before the worker it was given.
        delete export_thread_;
        delete export_worker_;
    }
    // Cleared so that a second call returns at the first test and nothing is released twice.
    export_thread_ = nullptr;
    export_worker_ = nullptr;
}

} // namespace casemire::ui
