#include "platform/datadir.h"

#include <system_error>

namespace platform {

std::filesystem::path data_dir_of(const std::filesystem::path &exe)
{
  return (exe.parent_path() / VELMORA_BIN_TO_DATA).lexically_normal();
}

std::filesystem::path data_dir()
{
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without /proc (a bare chroot) the prefix the build was made for is the
  // best guess left.
  if (ec || exe.empty())
    return VELMORA_FULL_DATA_DIR;
  return data_dir_of(exe);
}

std::filesystem::path data_file(std::string_view relative) { return data_dir() / relative; }

}  // namespace platform
