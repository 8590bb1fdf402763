// Console lines that would repeat every second while a fault lasts (the
// database away, say) are said once, with a count when the fault ends.
#pragma once

#include <cstdio>
#include <string>

namespace popup {

// The text without the newlines and blanks at its end.
std::string trimmed_end(std::string text);

// Says a text the first time as it is, then nothing while the same text
// comes again; when another text comes, or at end(), one line: the text
// with how many more times it came, "... (repeated 37 times)".
class RepeatedLines {
 public:
  explicit RepeatedLines(std::FILE *out) : out_(out) {}
  ~RepeatedLines() { end(); }
  RepeatedLines(const RepeatedLines &) = delete;
  RepeatedLines &operator=(const RepeatedLines &) = delete;

  // `text` ends with its own newline(s), as it is printed.
  void say(const std::string &text);
  // The fault is over: says the count of the text in hand, if it came again,
  // and forgets it, so that it is said in full when it comes back.
  void end();

  // How many times the text in hand came after it was said.
  long repeats() const { return repeats_; }

 private:
  std::FILE *out_;
  std::string last_;
  long repeats_ = 0;
};

}  // namespace popup
