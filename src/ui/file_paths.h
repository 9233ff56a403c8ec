#pragma once

#include <string>

#include <QString>

class QUrl;

namespace casemire::ui {

// Paths of the case's footage travel through Qt's signals and widgets as QString. A file name
// that is not UTF-8 (footage copied from FAT drives and Windows shares) cannot be held by one:
// Qt replaces its bytes, and the file is then never found again. Such a path travels in the
// escape form the case file uses for it (core/json_format.h, RAW_TEXT_MARKER), which is plain
// text and converts back to the exact bytes; every other path is the QString it always was.
QString path_text(const std::string &path);
std::string path_bytes(const QString &text);

// The local file a dropped URL names, byte for byte (QUrl::toLocalFile loses bytes that are
// not UTF-8); empty when it is not a local file.
std::string local_file_bytes(const QUrl &url);

// Whether a regular file is at `path` (bytes as the case holds them).
bool is_regular_file(const std::string &path);

} // namespace casemire::ui
