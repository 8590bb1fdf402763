#include "repeats.h"

namespace popup {

std::string trimmed_end(std::string text)
{
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.pop_back();
  return text;
}

void RepeatedLines::say(const std::string &text)
{
  if (!last_.empty() && text == last_) {
    ++repeats_;
    return;
  }
  end();
  last_ = text;
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
}

void RepeatedLines::end()
{
  if (repeats_ > 0) {
    // On a line of its own, also after a text that did not end one.
    std::string line = last_.back() == '\n' ? "" : "\n";
    line += trimmed_end(last_);
    line += " (repeated " + std::to_string(repeats_) + (repeats_ == 1 ? " time)\n" : " times)\n");
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
  }
  last_.clear();
  repeats_ = 0;
}

}  // namespace popup
