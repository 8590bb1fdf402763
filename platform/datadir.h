// Where the suite's read-only data (the popup notifier's font, icons and
// sounds) is found: in share/velmora beside the bin folder of the running
// program, wherever that is installed (/usr, /usr/local, /opt/velmora, a
// staging root), and never in the working directory, which is the user's.
// The build tree has the same shape: build/<preset>/share/velmora.
#pragma once

#include <filesystem>
#include <string_view>

namespace platform {

// The data folder of a program whose executable is `exe`.
std::filesystem::path data_dir_of(const std::filesystem::path &exe);

// The data folder of the running program (its executable as the kernel
// knows it, links resolved).
std::filesystem::path data_dir();

// A file of the data folder: data_dir() / relative.
std::filesystem::path data_file(std::string_view relative);

}  // namespace platform
