#include "modal_driver.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>

namespace casemire::test {

namespace {

constexpr int POLL_MS = 15;
constexpr int UNEXPECTED_AFTER_POLLS = 200; // about three seconds

} // namespace

ModalDriver::ModalDriver()
{
    connect(&timer_, &QTimer::timeout, this, &ModalDriver::_poll);
    timer_.start(POLL_MS);
}

ModalDriver::~ModalDriver() = default;

ModalDriver &ModalDriver::then(Handler handler)
{
    handlers_.push_back(std::move(handler));
    return *this;
}

ModalDriver &ModalDriver::answer(QMessageBox::StandardButton button)
{
    return then([this, button](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box || !box->button(button)) {
            unexpected_ << QStringLiteral("expected a message box with the button, got %1 '%2'")
                               .arg(QString::fromUtf8(modal->metaObject()->className()),
                                    modal->windowTitle());
            if (auto *dialog = qobject_cast<QDialog *>(modal))
                dialog->reject();
            return;
        }
        box->button(button)->click();
    });
}

ModalDriver &ModalDriver::choose_file(const QString &path)
{
    return then([this, path](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog) {
            unexpected_
                << QStringLiteral("expected a file dialog, got '%1'").arg(modal->windowTitle());
            if (auto *d = qobject_cast<QDialog *>(modal))
                d->reject();
            return;
        }
        // Typed into the name field, as a user would; the dialog then applies its own rules
        // (default suffix, overwrite question) exactly as in real use.
        if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
            name->setText(path);
        else
            dialog->selectFile(path);
        static_cast<QDialog *>(dialog)->accept(); // public in QDialog, overridden by the dialog
    });
}

ModalDriver &ModalDriver::cancel()
{
    return then([](QWidget *modal) {
        if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->reject();
        else
            modal->close();
    });
}

ModalDriver &ModalDriver::pass_over(const QString &object_name)
{
    pass_over_ << object_name;
    return *this;
}

QStringList ModalDriver::message_boxes() const
{
    QStringList out;
    for (const SeenModal &s : seen_)
        if (s.class_name == QLatin1String("QMessageBox"))
            out << s.title + QLatin1Char('|') + s.text;
    return out;
}

void ModalDriver::_record(QWidget *modal)
{
    SeenModal s;
    s.class_name = QString::fromUtf8(modal->metaObject()->className());
    s.title = modal->windowTitle();
    if (auto *box = qobject_cast<QMessageBox *>(modal))
        s.text = box->text();
    seen_.push_back(s);
}

void ModalDriver::_poll()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (modal && pass_over_.contains(modal->objectName())) {
        idle_polls_ = 0;
        return;
    }
    if (!modal || !modal->isVisible() || modal == last_) {
        idle_polls_ = modal && modal == last_ ? idle_polls_ + 1 : 0;
        if (modal && idle_polls_ > UNEXPECTED_AFTER_POLLS && handlers_.empty()) {
            // Still on top long after its handler ran and nothing else is queued: stuck.
            unexpected_ << QStringLiteral("modal '%1' stayed open").arg(modal->windowTitle());
            if (auto *dialog = qobject_cast<QDialog *>(modal))
                dialog->reject();
            idle_polls_ = 0;
        }
        return;
    }
    idle_polls_ = 0;
    if (handlers_.empty()) {
        _record(modal);
        unexpected_ << QStringLiteral("unexpected modal '%1'").arg(modal->windowTitle());
        last_ = modal;
        if (auto *dialog = qobject_cast<QDialog *>(modal))
            QTimer::singleShot(0, dialog, &QDialog::reject);
        return;
    }
    last_ = modal;
    _record(modal);
    Handler handler = std::move(handlers_.front());
    handlers_.pop_front();
    // Run outside this timer's slot: the handler may open a nested event loop (a click that
    // shows the next box), and this timer must keep polling inside it.
    QPointer<QWidget> target(modal);
    QTimer::singleShot(0, this, [target, handler = std::move(handler)] {
        if (target)
            handler(target);
    });
}

} // namespace casemire::test
