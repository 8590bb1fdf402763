// File names derived from the reader's port setting, and the files' sync.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// prefix + the device cut to 80 characters + ".txt", with every '/', ':' and
// '\' of the whole name turned into '_', so that a port path names a plain
// file in the working directory ("/dev/ttyUSB0" gives "<prefix>_dev_ttyUSB0.txt").
// A missing device is taken as "(null)", as a printf of NULL would give.
std::string device_file_name(std::string_view prefix, const char *device);

// Syncs the folder that holds path, so that a rename into it survives a
// power cut.
void sync_directory_of(const std::string &path);

// Writes all of data, going on after interruptions and short writes; false
// on an error (errno tells).
bool write_all(int fd, const char *data, std::size_t size);
