/*
 * Opens a media file just long enough to search two tag dictionaries in order, and returns a copy
 * of the first non-empty match.
 */
#include "playback/media_tags.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "playback/media_decoder.h"

namespace casemire::media {

std::optional<std::string> container_creation_time(const std::string &path)
{
    AVFormatContext *format = nullptr;
    int stream = -1;
    if (!open_video_input(path, &format, &stream).empty() || !format)
        return std::nullopt;
    std::optional<std::string> found;
    const AVDictionary *tags[] = {format->metadata,
                                  stream >= 0 ? format->streams[stream]->metadata : nullptr};
    for (const AVDictionary *dict : tags) {
        // An empty value counts as missing, so a blank container tag still lets the stream's be
        // tried.
        if (const AVDictionaryEntry *entry = av_dict_get(dict, "creation_time", nullptr, 0);
            entry && entry->value && *entry->value) {
            // Copied before avformat_close_input frees the dictionary that owns the text.
            found = entry->value;
            break;
        }
    }
    avformat_close_input(&format);
    return found;
}

} // namespace casemire::media
