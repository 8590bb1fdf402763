// Shared helpers for the quill tests: a private temp folder per test, a fresh
// library state, captured standard error and argv built from strings.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quill/qc.h"

namespace quill_test {

inline std::string read_text(const std::filesystem::path &p)
{
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path &p, const std::string &text)
{
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::vector<std::string> lines_of(const std::string &text)
{
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);)
    lines.push_back(line);
  return lines;
}

// argv for qc_init, owning its strings.
class Argv {
 public:
  Argv(std::initializer_list<std::string> args) : args_(args)
  {
    for (auto &a : args_)
      ptrs_.push_back(a.data());
    ptrs_.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(args_.size()); }
  char **argv() { return ptrs_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<char *> ptrs_;
};

// Redirects file descriptor 2 into a file until text() is called.
class StderrCapture {
 public:
  explicit StderrCapture(const std::filesystem::path &file) : file_(file)
  {
    saved_ = dup(2);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text()
  {
    restore();
    return read_text(file_);
  }

 private:
  void restore()
  {
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
  }
  std::filesystem::path file_;
  int saved_ = -1;
};

// Each test runs in a private folder as working directory, with no QUILL_CONF
// and a library reset to its state before qc_init.
class QuillTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quill-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    if (const char *c = getenv("QUILL_CONF"))
      saved_conf_ = c;
    unsetenv("QUILL_CONF");
    qc_cleanup();
  }
  void TearDown() override
  {
    qc_cleanup();
    std::filesystem::current_path(old_cwd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (saved_conf_)
      setenv("QUILL_CONF", saved_conf_->c_str(), 1);
  }

  // Runs qc_init and returns what it said on standard error.
  std::string init(Argv args)
  {
    StderrCapture cap(dir_ / "init.stderr");
    EXPECT_EQ(qc_init(args.argc(), args.argv()), 0);
    return cap.text();
  }

  std::filesystem::path dir_;
  std::filesystem::path old_cwd_;
  std::optional<std::string> saved_conf_;
};

}  // namespace quill_test
