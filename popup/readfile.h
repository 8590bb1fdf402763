// Reading a whole file with a size limit, for the decoders.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace popup {

// The file's bytes; nothing (with the reason in *why) when it cannot be
// opened or read, is not a regular file (a FIFO, a device: never waited on)
// or holds more than `limit` bytes, checked before reading.
std::optional<std::vector<unsigned char>> read_file_limited(const std::string &path, std::size_t limit,
                                                            std::string *why);

}  // namespace popup
