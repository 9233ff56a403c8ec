/*
 * Lets the user put a question to a video's stored motion index and reports the answer. The
 * constructor looks up which analytic left an index and fills the fields; without one, the Find
 * button stays disabled. A run reads the fields on the interface thread, then hands copies of the
 * case path, video and question to a worker. The watcher brings the result back to the interface
 * thread, where the store callback files it before the text is shown and the closing signal is
 * sent.
 */
#include "ui/dialogs/requery_dialog.h"

#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "core/motion_index.h"

namespace casemire::ui {

namespace {

QString q(const std::string &s)
{
    return QString::fromStdString(s);
}

} // namespace

RequeryDialog::RequeryDialog(const std::string &case_file, const VideoFile &video,
                             const std::vector<Polygon> &view_areas,
                             std::function<int(const CaseRequery &)> store, QWidget *parent)
    : QDialog(parent)
    , case_file_(case_file)
    , video_(video)
    , store_(std::move(store))
{
    setWindowTitle(tr("Ask the Motion Index"));
    setObjectName(QStringLiteral("requery_dialog"));
    auto *layout = new QVBoxLayout(this);

    index_ = new QLabel(this);
    index_->setObjectName(QStringLiteral("requery_index"));
    index_->setWordWrap(true);
    const std::optional<std::string> analytic = case_requery_analytic(case_file_, video_);
    if (analytic) {
        index_->setText(tr("Events of %1 from the motion index of its '%2' run, without decoding "
                           "the footage again.")
                            .arg(q(video_.name), q(*analytic)));
    } else {
        index_->setText(tr("%1 has no motion index in this case: a completed motion analysis of "
                           "it leaves one.")
                            .arg(q(video_.name)));
    }
    layout->addWidget(index_);

    auto *form = new QFormLayout;
    areas_ = new QListWidget(this);
    areas_->setObjectName(QStringLiteral("requery_areas"));
    areas_->setToolTip(tr("The areas to look in; none ticked: the whole picture"));
    // Each area goes into the candidates and the list together, so row i is always candidate i.
    // With two video areas and one view area, row 2 is the view's. question() relies on this, so
    // the list must not be sorted or have rows removed on its own.
    const auto offer = [&](const Polygon &p, const QString &from) {
        candidates_.push_back(p);
        auto *item = new QListWidgetItem(QStringLiteral("%1 (%2)").arg(q(p.name), from), areas_);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    };
    for (const auto &p : video_.polygons)
        offer(p, tr("video"));
    for (const auto &p : view_areas)
        offer(p, tr("view"));
    areas_->setMinimumHeight(90);
    form->addRow(tr("Areas:"), areas_);

    threshold_ = new QSpinBox(this);
    threshold_->setObjectName(QStringLiteral("requery_threshold"));
    threshold_->setRange(1, 10'000'000);
    // Used when there is no index or no settings for its analytic; otherwise the configured
    // threshold is the starting value.
    std::int64_t start = 500;
    if (analytic)
        if (const AnalyticConfig *c = find_analytic(video_.analytics_config, *analytic))
            start = c->threshold;
    // Clamped as a 64-bit value before narrowing to int, so a large setting cannot wrap:
    // 20,000,000 becomes 10,000,000, and 0 becomes 1.
    threshold_->setValue(static_cast<int>(std::clamp<std::int64_t>(start, 1, 10'000'000)));
    threshold_->setSuffix(tr(" changed pixels"));
    threshold_->setToolTip(tr("Changed pixels at the processing resolution a picture must reach"));
    form->addRow(tr("Threshold:"), threshold_);

    share_ = new QDoubleSpinBox(this);
    share_->setObjectName(QStringLiteral("requery_share"));
    share_->setRange(0.0, 1.0);
    share_->setDecimals(4);
    share_->setSingleStep(0.01);
    // Qt shows this text in place of the number at the minimum, here 0, which is also where the
    // box starts. With four decimals the smallest share that counts is 0.0001.
    share_->setSpecialValueText(tr("off (the threshold counts)"));
    share_->setToolTip(tr("The threshold as a share of the areas' pixels instead (0: off)"));
    form->addRow(tr("Threshold share of area:"), share_);
    layout->addLayout(form);

    result_ = new QLabel(this);
    result_->setObjectName(QStringLiteral("requery_result"));
    result_->setWordWrap(true);
    layout->addWidget(result_);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // The action role keeps the dialog open when the button is clicked; Close is what rejects it.
    find_ = buttons->addButton(tr("Find Events"), QDialogButtonBox::ActionRole);
    find_->setObjectName(QStringLiteral("requery_find"));
    find_->setEnabled(analytic.has_value());
    connect(find_, &QPushButton::clicked, this, &RequeryDialog::run);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(460, sizeHint().height());
}

RequeryDialog::~RequeryDialog()
{
    // The worker works on copies; the dialog only waits for it to finish before it goes.
    if (watcher_)
        watcher_->waitForFinished();
}

// With no area ticked the list stays empty, which stands for the whole picture. The pixel
// threshold is filled in even when a share is set, and the share is assigned only above 0.
RequeryQuestion RequeryDialog::question() const
{
    RequeryQuestion question;
    for (int i = 0; i < areas_->count(); ++i)
        if (areas_->item(i)->checkState() == Qt::Checked)
            question.areas.push_back(candidates_[static_cast<std::size_t>(i)]);
    question.threshold = threshold_->value();
    if (share_->value() > 0.0)
        question.threshold_share = share_->value();
    return question;
}

bool RequeryDialog::is_running() const
{
    return watcher_ && watcher_->isRunning();
}

void RequeryDialog::run()
{
    // The button is disabled during a run, but this method is public and can be called directly.
    if (is_running())
        return;
    find_->setEnabled(false);
    result_->setText(tr("Reading the motion index..."));
    // The watcher of the previous run goes, together with its connection; on the first run the
    // pointer is null and the delete does nothing.
    delete watcher_;
    watcher_ = new QFutureWatcher<CaseRequery>(this);
    // Connected before the future is set, so that a worker finishing at once cannot be missed.
    connect(watcher_, &QFutureWatcherBase::finished, this,
            [this] { _answered(watcher_->result()); });
    // question() is evaluated here, in the capture, so the worker never touches the widgets, and
    // edits made during the run do not alter the question being answered.
    watcher_->setFuture(
        QtConcurrent::run([case_file = case_file_, video = video_, question = question()] {
            return requery_case_video(case_file, video, question);
        }));
}

void RequeryDialog::_answered(const CaseRequery &answer)
{
    find_->setEnabled(true);
    // Without an answer the store callback is not called, so nothing is filed, and the error is
    // shown.
    if (!answer.answer) {
        result_->setText(tr("No answer: %1").arg(q(answer.error)));
    } else {
        // Without a callback the count is 0. With one, the number shown is what it reports as
        // stored, not the number of events found.
        const int stored = store_ ? store_(answer) : 0;
        result_->setText(tr("%n event(s) derived from the motion index in %1 s (%2 pictures "
                            "looked at), added to the case as '%3 (%4)'.",
                            nullptr, stored)
                             .arg(answer.seconds, 0, 'f', 3)
                             .arg(answer.answer->pictures)
                             .arg(q(answer.analytic), q(DERIVED_EVENT_SUBTYPE)));
    }
    // Sent after success and failure alike, once the button and the text are up to date.
    emit finished_requery();
}

} // namespace casemire::ui
