// The trace logger (its files, its binding, the lines it writes) and the
// library's formatter against the C library's snprintf.
#include "pki/base/trace.h"

#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mvpki_layout.h"
#include "pki/base/base_module.h"
#include "pki/base/error_stack.h"
#include "pki/zrpki_test_util.h"
#include "platform/registry.h"
#include "tests/support/temp_dir.h"

namespace {

using zrpkitest::kVersion;

// ---- Logger files and binding ------------------------------------------------

std::string logFilePath(const char* name) {
  char* path = zrpki_log_file_path(kVersion, name);
  std::string text = path != nullptr ? path : "(null)";
  zrpki_mem_free(kVersion, path);
  return text;
}

TEST(TraceLogger, FilePathsComeFromTheHomeOrTheInstallation) {
  zrpkitest::BaseModule base;
  jxtest::TempDir registry;
  platform::registry::setRoot(registry.path());
  zrpkitest::Environment environment;
  environment.set(MVPKI_HOME_ENV, "/x");
  EXPECT_EQ(logFilePath("mvpki_log.cfg"), "/x/MVPKI5/Linux/x86_64/64/mvpki/log/mvpki_log.cfg");
  environment.set(MVPKI_HOME_ENV, std::nullopt);
  EXPECT_EQ(logFilePath("mvpki_log.cfg"), "(null)");
  ASSERT_EQ(
      platform::registry::writeString(platform::registry::Hive::kLocalMachine, MVPKI_REGISTRY_KEY,
                                      MVPKI_REGISTRY_INSTALL_DIR, "/inst"),
      0);
  EXPECT_EQ(logFilePath("liblog_api.so"), "/inst/MVPKI5/Linux/x86_64/64/mvpki/log/liblog_api.so");
  ASSERT_EQ(zrpki_set_home(kVersion, "/pki/"), 0);
  EXPECT_EQ(logFilePath("mvpki_log.cfg"), "/pki/mvpki_log.cfg");
  ASSERT_EQ(zrpki_set_home(kVersion, "/pki"), 0);
  EXPECT_EQ(logFilePath("mvpki_log.cfg"), "/pki/mvpki_log.cfg");
  platform::registry::setRoot("");
}

int findLogger(dl_phdr_info* info, size_t, void* found) {
  if (std::string(info->dlpi_name).find(MVPKI_LOG_LIB_FILE) != std::string::npos) {
    *static_cast<bool*>(found) = true;
  }
  return 0;
}

bool loggerLoaded() {
  bool found = false;
  dl_iterate_phdr(findLogger, &found);
  return found;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A home holding the logging library and, when given, its configuration.
class LoggerHome {
 public:
  explicit LoggerHome(const char* config) {
    std::filesystem::create_symlink(ZRPKI_LOG_SO, dir_.file(MVPKI_LOG_LIB_FILE));
    if (config != nullptr) jxtest::writeFile(dir_.file(MVPKI_LOG_CONFIG_FILE), config);
  }
  // Makes it the home of the base module, which must be running.
  void use() const { EXPECT_EQ(zrpki_set_home(kVersion, dir_.path().c_str()), 0); }
  std::string file(const char* name) const { return dir_.file(name); }
  const std::string& path() const { return dir_.path(); }

 private:
  jxtest::TempDir dir_;
};

TEST(TraceLogger, TracesEveryCallWhenItsConfigurationIsThere) {
  const LoggerHome home("# trace of the test\nfile = trace.log\n");
  {
    zrpkitest::BaseModule base;
    home.use();
    EXPECT_EQ(zrpkiex_error_clear(kVersion), 1);
    EXPECT_TRUE(loggerLoaded());
    // Secrets are traced as such only.
    zrpki::Trace trace("zrpkiex_test_secret", zrpki::kModCrypto, kVersion,
                       zrpki::Secret{"password"}, zrpki::Text{""}, zrpki::Path{nullptr});
    trace.retVoid();
  }
  EXPECT_FALSE(loggerLoaded());
  const std::string trace = home.file("trace.log");
  struct stat status {};
  ASSERT_EQ(::stat(trace.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  const std::vector<std::string> written = lines(jxtest::readFile(trace));
  ASSERT_EQ(written.size(), 4u) << jxtest::readFile(trace);
  EXPECT_TRUE(endsWith(written[0], "] zrpki_base: --> zrpkiex_error_clear() with args: 324"))
      << written[0];
  EXPECT_TRUE(endsWith(written[1], "] zrpki_base: <-- zrpkiex_error_clear: 0x1")) << written[1];
  EXPECT_TRUE(
      endsWith(written[2], "--> zrpkiex_test_secret() with args: 324, <hidden>, (None), NULL"))
      << written[2];
  EXPECT_TRUE(endsWith(written[3], "] zrpki_crypto: <-- zrpkiex_test_secret: (void)"))
      << written[3];
  EXPECT_EQ(jxtest::readFile(trace).find("password"), std::string::npos);
}

TEST(TraceLogger, WithoutItsConfigurationNothingIsLoadedOrWritten) {
  const LoggerHome home(nullptr);
  {
    zrpkitest::BaseModule base;
    home.use();
    EXPECT_EQ(zrpkiex_error_clear(kVersion), 1);
    EXPECT_EQ(zrpki_logger_get(kVersion), nullptr);
    EXPECT_FALSE(loggerLoaded());
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(TraceLogger, AConfigurationWithoutATraceFileLeavesTracingOff) {
  const LoggerHome home("level=9\n");
  zrpkitest::BaseModule base;
  home.use();
  EXPECT_EQ(zrpki_logger_get(kVersion), nullptr);
  EXPECT_FALSE(loggerLoaded());
}

// ---- Formatter ---------------------------------------------------------------

int callFormatter(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = zrpki_vsnprintf(buffer, size, format, args);
  va_end(args);
  return length;
}

// Both formatters, whole and cut to every room from 0 to the length + 1.
template <typename... T>
void expectAsSnprintf(const char* format, T... values) {
  SCOPED_TRACE(format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  const int expected = std::snprintf(nullptr, 0, format, values...);
  ASSERT_GE(expected, 0);
  for (size_t size : {size_t{0}, size_t{1}, size_t{3}, static_cast<size_t>(expected),
                      static_cast<size_t>(expected) + 1}) {
    std::string want(expected + 2, '#'), got(expected + 2, '#');
    EXPECT_EQ(callFormatter(size == 0 ? nullptr : got.data(), size, format, values...), expected);
    std::snprintf(size == 0 ? nullptr : want.data(), size, format, values...);
    EXPECT_EQ(got, want) << "size " << size;
  }
#pragma GCC diagnostic pop
}

template <typename T>
struct FormatCase {
  const char* format;
  T value;
};

const FormatCase<int> kIntCases[] = {
    {"%d", 0},       {"%d", -2147483647 - 1},
    {"%5d|", 42},    {"%-5d|", 42},
    {"%+d", 7},      {"% d", 7},
    {"%05d", -42},   {"%.3d", 7},
    {"%x", 255},     {"%X", 255},
    {"%#x", 255},    {"%o", 8},
    {"%#o", 8},      {"%u", -1},
    {"%c", 'A'},     {"%3c|", 'z'},
    {"%-3c|", 'z'},  {"%hd", 70000},
    {"%hhd", 300},   {"%hhu", -1},
    {"<%i>", 12345}, {"%'d", 1234567},
    {"%%d%d%%", 5},  {"%.0d", 0},
    {"%#.0x", 0},    {"%-+8.4d|", 12},
};
const FormatCase<long> kLongCases[] = {
    {"%ld", 4294967296L},
    {"%lx", -1L},
    {"%lu", 9223372036854775807L},
    {"%20ld|", -9223372036854775807L},
    {"%lo", 511L},
    {"%li", -5L},
};
const FormatCase<long long> kLongLongCases[] = {
    {"%lld", -1234567890123LL},
    {"%llX", 0xDEADBEEFCAFELL},
    {"%qd", 77LL},
    {"%Ld", 1LL << 40},
};
const FormatCase<size_t> kSizeCases[] = {
    {"%zu", 123456789012ULL}, {"%zx", 0xffffULL}, {"%jd", 42}, {"%tx", 4096}};
const FormatCase<double> kDoubleCases[] = {
    {"%f", 3.14159},     {"%5.2f", 3.14159}, {"%e", 12345.678}, {"%E", 0.000123},
    {"%g", 0.0001},      {"%G", 1e20},       {"%.3g", 2.5},     {"%#g", 1.0},
    {"%-10.1f|", -2.25}, {"%+.0f", 0.5},     {"%010.3e", -1.5}, {"%f", 1e300},
};
const FormatCase<const char*> kTextCases[] = {
    {"%s", "text"},       {"[%10s]", "right"}, {"[%-10s]", "left"},
    {"[%.3s]", "abcdef"}, {"%s", ""},          {"no conversion at all", "unused"},
    {"%s%%", "percent"},
};

template <typename T, size_t N>
void runCases(const FormatCase<T> (&cases)[N]) {
  for (const auto& c : cases) expectAsSnprintf(c.format, c.value);
}

TEST(Formatter, FormatsAsTheCLibraryDoes) {
  runCases(kIntCases);
  runCases(kLongCases);
  runCases(kLongLongCases);
  runCases(kSizeCases);
  runCases(kDoubleCases);
  runCases(kTextCases);
  expectAsSnprintf("%p", static_cast<const void*>(&kIntCases));
  expectAsSnprintf("%p", static_cast<void*>(nullptr));
  expectAsSnprintf("%Lf", 2.5L);
  expectAsSnprintf("%lc", static_cast<wint_t>(L'x'));
  expectAsSnprintf("%ls", L"wide");
}

struct StarCase {
  const char* format;
  int width, precision;
  double value;
};
const StarCase kStarCases[] = {
    {"[%*.*f]", 10, 3, 3.14159},
    {"[%*.*f]", -10, 2, 2.5},
    {"[%*.*e]", 0, -1, 1.5},
    {"[%-*.*g]", 8, 4, 0.000123456},
};

TEST(Formatter, StarsTakeIntArguments) {
  for (const StarCase& c : kStarCases) expectAsSnprintf(c.format, c.width, c.precision, c.value);
  expectAsSnprintf("[%*d]", 6, 42);
  expectAsSnprintf("[%.*s]", 2, "abc");
  expectAsSnprintf("[%*s|%d]", -4, "a", 9);
  expectAsSnprintf("%d %s %ld %c %f %u", -1, "mixed", 1L << 33, 'q', 0.25, 3u);
}

TEST(Formatter, CountsWhatItProducedAtN) {
  int count = -1, cut = -1;
  signed char small = -1;
  long wide = -1;
  char buffer[4];
  EXPECT_EQ(callFormatter(buffer, sizeof buffer, "abcdef%n%hhn-%s%ln", &count, &small, "xy", &wide),
            9);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(count, 6);
  EXPECT_EQ(small, 6);
  EXPECT_EQ(wide, 9);
  EXPECT_EQ(callFormatter(nullptr, 0, "ab%n", nullptr), 2);  // a null target is skipped
  EXPECT_EQ(callFormatter(buffer, sizeof buffer, "%d%n", 12345, &cut), 5);
  EXPECT_EQ(cut, 5);
}

TEST(Formatter, TheLibrarysOwnRules) {
  char buffer[64];
  EXPECT_EQ(callFormatter(buffer, sizeof buffer, "%s", static_cast<const char*>(nullptr)), 6);
  EXPECT_STREQ(buffer, "(NULL)");
  EXPECT_EQ(callFormatter(buffer, sizeof buffer, "[%8s]", static_cast<const char*>(nullptr)), 10);
  EXPECT_STREQ(buffer, "[  (NULL)]");
  // F, a and A are copied as written and take no argument.
  EXPECT_EQ(callFormatter(buffer, sizeof buffer, "%F %5.2a %A %d", 7), 13);
  EXPECT_STREQ(buffer, "%F %5.2a %A 7");
  EXPECT_EQ(callFormatter(buffer, sizeof buffer, nullptr), -1);
  // What is not a conversion is copied: a lone '%' at the end, a bad letter.
  EXPECT_EQ(callFormatter(buffer, sizeof buffer, "100%"), 4);
  EXPECT_STREQ(buffer, "100%");
  EXPECT_EQ(callFormatter(buffer, sizeof buffer, "%y %d", 3), 4);
  EXPECT_STREQ(buffer, "%y 3");
}

TEST(Formatter, AsprintfAllocatesTheWholeTextOrNothing) {
  char* text = zrpki_asprintf("%s-%0300d", "long", 1);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), "long-" + std::string(299, '0') + "1");
  std::free(text);
  EXPECT_EQ(zrpki_asprintf("%s", ""), nullptr);
  EXPECT_EQ(zrpki_asprintf(nullptr), nullptr);
}

}  // namespace
