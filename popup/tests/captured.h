// What a stream printed: a FILE * for the code under test, its text for the test.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace popup_test {

struct Captured {
  char *text = nullptr;
  std::size_t len = 0;
  std::FILE *f = open_memstream(&text, &len);

  Captured() = default;
  Captured(const Captured &) = delete;
  Captured &operator=(const Captured &) = delete;
  ~Captured()
  {
    std::fclose(f);
    std::free(text);
  }
  std::string str()
  {
    std::fflush(f);
    return std::string(text, len);
  }
};

}  // namespace popup_test
