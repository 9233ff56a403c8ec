#include "ui/file_paths.h"

#include <filesystem>
#include <system_error>

#include <QByteArray>
#include <QUrl>

#include "core/json_format.h"

namespace casemire::ui {

QString path_text(const std::string &path)
{
    return QString::fromStdString(escape_raw_text(path));
}

std::string path_bytes(const QString &text)
{
    return unescape_raw_text(text.toStdString());
}

std::string local_file_bytes(const QUrl &url)
{
    if (!url.isLocalFile())
        return {};
    // The encoded path keeps every byte as %XX; decoding it gives the bytes themselves.
    const QByteArray encoded = url.path(QUrl::FullyEncoded).toLatin1();
    return QByteArray::fromPercentEncoding(encoded).toStdString();
}

bool is_regular_file(const std::string &path)
{
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

} // namespace casemire::ui
