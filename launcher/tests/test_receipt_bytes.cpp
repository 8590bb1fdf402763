// Where a receipt becomes printer bytes, without a printer: one byte per
// character, the cut markers, a batch's document, and what printer names
// lead to.
#include <gtest/gtest.h>

#include "escpos.h"
#include "launcher_test.h"
#include "printer_targets.h"

namespace {

using namespace launcher_test;

// --- receipts ---------------------------------------------------------------------

TEST(Receipts, OneBytePerCharacter)
{
  struct Case {
    std::string text;   // as the queue holds it (UTF-8)
    std::string bytes;  // what the printer gets
  };
  const Case cases[] = {
      {"Total 12.50\n", "Total 12.50\n"},
      // Control characters and other escape sequences pass unchanged.
      {"\x1b"
       "E\x01"
       "Bold\x1b"
       "a\x02\x1d!\x11\x7f",
       "\x1b"
       "E\x01"
       "Bold\x1b"
       "a\x02\x1d!\x11\x7f"},
      // Characters up to U+00FF are their byte: a point of sale that writes
      // bytes as characters gets those bytes.
      {"caf\u00e9 \u00a3 \u00ff \u0080", "caf\xe9 \xa3 \xff \x80"},
      // The Windows-1252 letters are their byte there.
      {"\u20ac5 \u201cok\u201d \u2026",
       "\x80"
       "5 \x93ok\x94 \x85"},
      // Nothing else has a byte.
      {"\u4e2d \U0001F600!", "? ?!"},
      // Not UTF-8 at all (a SQL_ASCII database): the bytes as they came.
      {"\xff\xfe\x1b|fP", "\xff\xfe\x1b|fP"},
      {"", ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(receiptBytes(c.text), c.bytes) << c.text;
}

TEST(Receipts, CutMarkersBecomeCuts)
{
  using namespace std::string_literals;
  const std::string cut = "\x1d\x56\x42\x00"s;
  struct Case {
    std::string in, out;
    int cuts;
  };
  const Case cases[] = {
      {"no marker", "no marker", 0},
      {"one\x1b|fPtwo\x1b|fP", "one" + cut + "two" + cut, 2},
      {"\x1b|fP\x1b|fP\x1b|fP", cut + cut + cut, 3},
      // Not quite a marker: left alone.
      {"\x1b|fp \x1b|f \x1b"
       "fP |fP",
       "\x1b|fp \x1b|f \x1b"
       "fP |fP",
       0},
  };
  for (const Case &c : cases) {
    std::string bytes = c.in;
    EXPECT_EQ(replaceCutMarkers(bytes), c.cuts) << c.in;
    EXPECT_EQ(bytes, c.out);
  }
}

TEST(Receipts, PrinterNames)
{
  TempDir dir("launcher-printers");
  write_file(dir.path() / "file", "");
  const std::vector<std::string> installed = {"receipt", "office"};
  using K = PrinterTarget::Kind;
  struct Case {
    std::string name;
    std::optional<K> kind;  // nullopt: not a printer name
    std::string host, port;
    bool exists;
  };
  const Case cases[] = {
      {"receipt", K::queue, "", "", true},
      {"Receipt", K::queue, "", "", false},  // queue names are exact
      {"kitchen", K::queue, "", "", false},
      {"socket://192.0.2.1:9100", K::socket, "192.0.2.1", "9100", true},
      {"socket://printer.lan:09100/", K::socket, "printer.lan", "9100", true},
      {"socket://[::1]:9100", K::socket, "::1", "9100", true},
      {"socket://192.0.2.1", std::nullopt, "", "", false},
      {"socket://:9100", std::nullopt, "", "", false},
      {"socket://host:0", std::nullopt, "", "", false},
      {"socket://host:65536", std::nullopt, "", "", false},
      {"socket://host:91x0", std::nullopt, "", "", false},
      {"/dev/null", K::device, "", "", true},
      {(dir.path() / "file").string(), K::device, "", "", false},  // an ordinary file is no printer
      {(dir.path() / "none").string(), K::device, "", "", false},
      // No name: the system's default queue, which no check can confirm.
      {"", K::queue, "", "", false},
  };
  for (const Case &c : cases) {
    const auto t = printerTarget(c.name);
    ASSERT_EQ(t.has_value(), c.kind.has_value()) << c.name;
    if (t) {
      EXPECT_EQ(t->kind, *c.kind) << c.name;
      EXPECT_EQ(t->host, c.host) << c.name;
      EXPECT_EQ(t->port, c.port) << c.name;
    }
    EXPECT_EQ(printerExists(c.name, installed), c.exists) << c.name;
  }
  // What the log says about a printer that cannot be used.
  EXPECT_EQ(printerProblem("kitchen", installed), "there is no CUPS queue \"kitchen\" (installed: receipt, office)");
  EXPECT_EQ(printerProblem("kitchen", {}), "there is no CUPS queue \"kitchen\" (none installed)");
  EXPECT_EQ(printerProblem("socket://host:0", installed), "\"socket://host:0\" is not a socket://host:port address");
  EXPECT_EQ(printerProblem((dir.path() / "none").string(), installed),
            (dir.path() / "none").string() + ": No such file or directory");
  EXPECT_EQ(printerProblem((dir.path() / "file").string(), installed),
            (dir.path() / "file").string() + " is not a device");
  EXPECT_EQ(printerProblem("receipt", installed), "");
}

// A batch is one document: each receipt a page of the paper sequence and
// its bytes, cut at its markers or at its end; the drawer opened once.
TEST(Receipts, ABatchIsOneDocument)
{
  using namespace std::string_literals;
  const std::string P = "\x1b\x63\x30\x02", CUT = "\x1d\x56\x42\x00"s,
                    DRAWER = "\x1b\x70\x00\x19\xfa\x1b\x70\x01\x19\xfa"s;
  const std::vector<quilldb::QueueRow> rows = {
      {"1", 1, "Hello\n"}, {"2", 2, ""}, {"3", 1, "A\x1b|fPB\x1b|fP"}, {"4", 2, "ignored"}, {"5", 3, "no device"},
  };
  EXPECT_EQ(batchDocument(rows), P + "Hello\n" + CUT + P + DRAWER + P + "A" + CUT + "B" + CUT);
  EXPECT_EQ(batchDocument({}), "");
  EXPECT_EQ(drawerPage(), P + DRAWER);
  EXPECT_TRUE(testPage().starts_with(P + "\nThis is a test print.\n"));
  EXPECT_TRUE(testPage().ends_with("functionality.\n\n\n" + CUT));
}

}  // namespace
