#pragma once

#include <deque>
#include <functional>
#include <vector>

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

class QWidget;

namespace casemire::test {

// What the driver found on top when it answered.
struct SeenModal
{
    QString class_name;
    QString title;
    QString text; // message boxes only
};

// Answers the modal dialogs a command opens, in order, the way a user would: a command that
// blocks in a dialog's exec() is called normally, and each time a new modal window comes to the
// top the next queued handler runs against it. A modal left with no handler for a few seconds
// is recorded as unexpected and rejected, so a wrong path fails the test instead of hanging it.
class ModalDriver : public QObject
{
    Q_OBJECT

public:
    using Handler = std::function<void(QWidget *modal)>;

    ModalDriver();
    ~ModalDriver() override;

    ModalDriver &then(Handler handler);
    // Clicks `button` of the message box on top.
    ModalDriver &answer(QMessageBox::StandardButton button);
    // Types `path` into the file dialog on top and accepts it.
    ModalDriver &choose_file(const QString &path);
    // Rejects whatever dialog is on top (Cancel).
    ModalDriver &cancel();
    // Leaves modal windows of this object name alone, however long they stay and whether or not
    // they are seen at all: progress windows that close by themselves when their job ends.
    ModalDriver &pass_over(const QString &object_name);

    const std::vector<SeenModal> &seen() const { return seen_; }
    const QStringList &unexpected() const { return unexpected_; }
    bool done() const { return handlers_.empty(); }

    // Titles and texts of the message boxes answered so far, one "title|text" per box.
    QStringList message_boxes() const;

private:
    void _poll();
    void _record(QWidget *modal);

    QTimer timer_;
    std::deque<Handler> handlers_;
    QStringList pass_over_;
    QPointer<QWidget> last_;
    int idle_polls_ = 0;
    std::vector<SeenModal> seen_;
    QStringList unexpected_;
};

} // namespace casemire::test
