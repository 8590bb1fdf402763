// Tracked memory, its report, and the value helpers (true/false, equality).

#include <cstdint>
#include <cstring>
#include <thread>

#include "quill/quill.hpp"
#include "support.h"

#if defined(__SANITIZE_ADDRESS__)
// Let an impossible request come back as NULL, as plain malloc does, instead of
// AddressSanitizer stopping the test.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
#endif

using namespace quill_test;
namespace fs = std::filesystem;

namespace {

// Allocation sites with names of their own, for the report.
void *make_block(std::size_t n, int &line)
{
  // The comma operator stores __LINE__ and then allocates on that same line, so the line the
  // report names for this site equals the value the test compares against.
  return line = __LINE__, mem_alloc(n);  // one line: the site is this line
}
char *make_name(const char *s, int &line) { return line = __LINE__, mem_strdup(s); }
void release_once(void *p, int &line) { line = __LINE__, mem_free(p); }

class Mem : public QuillTest {
 protected:
  // Asserts that no tracked memory is left over before the test runs, and sends log output to
  // mem.log so each test can read its own error lines.
  void SetUp() override
  {
    QuillTest::SetUp();
    ASSERT_EQ(mem_live_count(), 0u) << quill::mem_report();
    log_ = dir_ / "mem.log";
    qcconfig_setvalue("log_file", log_.c_str());
  }
  void TearDown() override
  {
    // Each test must free everything it allocated. On failure the report shows where the leftovers
    // came from.
    EXPECT_EQ(mem_live_count(), 0u) << quill::mem_report();
    QuillTest::TearDown();
  }
  std::vector<std::string> log_lines() { return lines_of(read_text(log_)); }
  fs::path log_;
};

const wchar_t kUnconvertible[] = {0xD800, 0};

// Builds the "function (file:line)" text that the report uses to name a site.
std::string here(const char *function, int line)
{
  return std::string(function) + " (quill/tests/test_mem.cpp:" + std::to_string(line) + ")";
}

TEST_F(Mem, ReportGroupsLiveAllocationsByPlace)
{
  // With nothing live, mem_display writes nothing to the log.
  mem_display();
  EXPECT_EQ(quill::mem_report(), "");
  EXPECT_EQ(read_text(log_), "");  // nothing at all when nothing is live

  int block_line = 0, name_line = 0;
  void *a = make_block(16, block_line);
  void *b = make_block(24, block_line);
  char *c = make_name("abcd", name_line);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(mem_live_count(), 3u);

  // make_block gives 16 + 24 = 40 bytes, and "abcd" needs 4 + 1 = 5 bytes for its terminator, so
  // 45 bytes in all. A count of 1 is written as "allocation" without the "s".
  std::string expected =
      "live tracked memory: 3 allocations, 45 bytes, from 2 places\n"
      "  2 allocations, 40 bytes, from " +
      here("make_block", block_line) +
      "\n"
      "  1 allocation, 5 bytes, from " +
      here("make_name", name_line) + "\n";
  EXPECT_EQ(quill::mem_report(), expected);

  // The report is written to the log as a header plus one line per place, 3 lines in all, each at
  // ERROR level.
  mem_display();
  std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto &l : lines)
    EXPECT_NE(l.find(" ERROR "), std::string::npos) << l;
  EXPECT_NE(lines[1].find("2 allocations, 40 bytes, from " + here("make_block", block_line)), std::string::npos)
      << lines[1];

  mem_free(a);
  mem_free(b);
  mem_free(c);
  EXPECT_EQ(quill::mem_report(), "");
}

TEST_F(Mem, EdgeSizesAndNulls)
{
  // Zero-byte requests give distinct non-null blocks that count as live, which is why 2 are live
  // here. mem_strdup(nullptr) gives null and adds nothing to the count.
  void *z1 = mem_alloc(0);
  void *z2 = mem_alloc(0);
  ASSERT_NE(z1, nullptr);
  ASSERT_NE(z2, nullptr);
  EXPECT_NE(z1, z2);
  EXPECT_EQ(mem_strdup(nullptr), nullptr);
  EXPECT_EQ(mem_live_count(), 2u);
  mem_free(nullptr);
  mem_free(z1);
  mem_free(z2);

  // "%05d" pads 42 to "00042".
  char *s = mem_strdup_printf("%s=%05d", "door", 42);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "door=00042");
  mem_free(s);
  EXPECT_EQ(read_text(log_), "");  // none of this is an error
}

TEST_F(Mem, ForeignAndDoubleFreesAreReportedNotFreed)
{
  int on_stack = 0;
  char *foreign = static_cast<char *>(std::malloc(8));
  int first = 0;
  void *p = mem_alloc(8);
  release_once(p, first);

  int second = 0, third = 0;
  // Freeing p a second time logs the place where it was first freed. Freeing a stack address logs
  // "not allocated". Freeing a block from plain malloc logs a third line.
  second = __LINE__, mem_free(p);
  third = __LINE__, mem_free(&on_stack);
  mem_free(foreign);
  std::free(foreign);  // still ours: the library left it alone

  std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 3u) << read_text(log_);
  EXPECT_NE(lines[0].find("at " + here("TestBody", second) + ": already freed at " + here("release_once", first)),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("at " + here("TestBody", third) + ": not allocated"), std::string::npos) << lines[1];
  for (const auto &l : lines)
    EXPECT_NE(l.find(" ERROR "), std::string::npos) << l;
}

TEST_F(Mem, ReplaceFormatsBeforeFreeingTheOld)
{
  char *s = mem_strdup("abc");
  // s is both the target and the argument. The text is formatted before the old string is freed,
  // and a live count of 1 shows the old one was released.
  mem_strdup_replace(&s, "%s-%s", s, s);
  EXPECT_STREQ(s, "abc-abc");
  EXPECT_EQ(mem_live_count(), 1u);

  char *t = nullptr;
  // A null target simply receives the new string.
  mem_strdup_replace(&t, "card %d", 7);
  EXPECT_STREQ(t, "card 7");

  // A text that cannot be formatted (a lone surrogate has no multibyte form)
  // gives no new string; the old one stays.
  char *before = s;
  mem_strdup_replace(&s, "%ls", kUnconvertible);
  EXPECT_EQ(s, before);
  EXPECT_STREQ(s, "abc-abc");

  mem_free(s);
  mem_free(t);
}

TEST_F(Mem, AllocationFailureReturnsNull)
{
  // Each of the three failures logs one line and returns null, and nothing stays tracked. The
  // AddressSanitizer option above lets the huge requests come back as null.
  EXPECT_EQ(mem_alloc(SIZE_MAX), nullptr);
  EXPECT_EQ(mem_alloc(std::size_t{1} << 50), nullptr);
  EXPECT_EQ(mem_strdup_printf("%ls", kUnconvertible), nullptr);
  EXPECT_EQ(mem_live_count(), 0u);
  std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 3u) << read_text(log_);
  EXPECT_NE(lines[0].find("out of memory"), std::string::npos) << lines[0];
}

TEST_F(Mem, SecondThreadIsSafe)
{
  // Both threads allocate, replace, set and read settings, and log at the same time. Thread 0
  // writes "a", thread 1 writes "b", and both read "a".
  auto work = [](int id) {
    for (int i = 0; i < 2000; ++i) {
      char *s = mem_strdup_printf("%d-%d", id, i);
      mem_strdup_replace(&s, "%s!", s);
      qcconfig_setvalue(id == 0 ? "a" : "b", s);
      (void)qcconfig_getvalue("a");
      QDEBUG(99, "filtered %s", s);
      mem_free(s);
    }
  };
  std::thread other(work, 1);
  work(0);
  other.join();
  // Thread 1's last pass has i = 1999 and appends "!", giving "1-1999!".
  EXPECT_STREQ(qcconfig_getvalue("b"), "1-1999!");
}

// True values are 1, t, true, y, yes and on, in any case, after trimming blanks. False values are
// null, empty or blank input, 0, f, false, n, no and off. Anything else, such as "2", "yes!" or "y
// e s", is neither.
TEST(Values, TrueFalseTable)
{
  struct Case {
    const char *value;
    int is_true, is_false;
  } cases[] = {
      {nullptr, 0, 1},  {"", 0, 1},     {"  ", 0, 1},      {"1", 1, 0},     {"t", 1, 0},      {"T", 1, 0},
      {"true", 1, 0},   {"TRUE", 1, 0}, {" tRuE\t", 1, 0}, {"y", 1, 0},     {"Yes", 1, 0},    {"on", 1, 0},
      {"ON\r\n", 1, 0}, {"0", 0, 1},    {"f", 0, 1},       {"False", 0, 1}, {"n", 0, 1},      {"NO", 0, 1},
      {" off ", 0, 1},  {"2", 0, 0},    {"10", 0, 0},      {"yes!", 0, 0},  {"truely", 0, 0}, {"enabled", 0, 0},
      {"o", 0, 0},      {"-1", 0, 0},   {"y e s", 0, 0},   {"nope", 0, 0},
  };
  for (const auto &c : cases) {
    // Null is shown as "(null)" because streaming a null char pointer is undefined.
    const char *shown = c.value != nullptr ? c.value : "(null)";
    EXPECT_EQ(mem_IsTrue(c.value), c.is_true) << '"' << shown << '"';
    EXPECT_EQ(mem_IsFalse(c.value), c.is_false) << '"' << shown << '"';
  }
}

// The comparison is exact and case-sensitive. A null on either side gives 0, even when both are
// null.
TEST(Values, IsEqual)
{
  char copy[] = "abc";
  EXPECT_NE(mem_IsEqual("abc", copy), 0);
  EXPECT_EQ(mem_IsEqual("abc", "ABC"), 0);
  EXPECT_EQ(mem_IsEqual("abc", "abcd"), 0);
  EXPECT_EQ(mem_IsEqual(nullptr, "abc"), 0);
  EXPECT_EQ(mem_IsEqual("abc", nullptr), 0);
  EXPECT_EQ(mem_IsEqual(nullptr, nullptr), 0);
}

}  // namespace
