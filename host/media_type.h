#pragma once

// The media type an answer of the app content scheme is served with: by the
// request name's ending, or by the signature the bytes carry. Plain
// functions, no GTK.

#include <optional>
#include <string_view>

namespace brightloom::assets {

/// The media type for a name's ending (the text after its last "."),
/// "text/html" for unknown endings.
std::string_view media_type_for_ending(std::string_view name);

/// The media type that the leading bytes announce, if they carry the
/// signature of a well-known format. Never "text/plain": text without a
/// signature is left to the name's ending.
std::optional<std::string_view> sniff_media_type(std::string_view bytes);

/// The media type served for a request name and the bytes found for it.
std::string_view media_type(std::string_view name, std::string_view bytes);

}  // namespace brightloom::assets
