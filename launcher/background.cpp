/*
 * Holds the one process-wide count of background threads still running.
 */
#include "background.h"

std::atomic<int> &background::running()
{
  static std::atomic<int> count{0};
  return count;
}
