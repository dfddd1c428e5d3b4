// The HTTP library is loaded when the first request that needs it comes
// (TLS or a proxy; plain requests never load it; with MV_HTTP_TRANSPORT=curl
// every session needs it): not before, once for threads that make their
// first requests together, and a library that cannot be loaded makes those
// requests fail with a number, a log line and a message instead of a crash.
// Each case runs in a fresh copy of this program, where nothing has loaded
// the library yet.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/log.h"
#include "net/http_client.h"
#include "platform/http_transport.h"
#include "test_support.h"
#include "unit/net/service_fixture.h"

using namespace mv;

namespace {

bool HttpLibraryMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("/libcurl") != std::string::npos) return true;
  return false;
}

// Ends the fresh process: 0 when `ok`, else 1 after saying why.
[[noreturn]] void Finish(bool ok, const std::string& why) {
  if (!ok) std::fprintf(stderr, "failed: %s\n", why.c_str());
  std::exit(ok ? 0 : 1);
}

const std::string kData = "[account demo]\npassword=demo\nsrvtype=vip\n";
const std::string kBody = "username=demo&password=fe01ce2a7fbac8fafaed7c982a04e229&version=1.1.2.1231&locale=eng";

// Four workers make the program's first requests at the same time; `curl`
// sends them through libcurl.
void FirstRequestsFromSeveralThreads(bool curl) {
  if (curl) setenv("MV_HTTP_TRANSPORT", "curl", 1);
  else unsetenv("MV_HTTP_TRANSPORT");
  bool ok = true;
  std::string why;
  {
    test::ServiceProcess service(kData);
    if (HttpLibraryMapped()) Finish(false, "loaded before any session");
    std::vector<int> results(4, -99);
    std::vector<std::string> answers(4);
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < results.size(); ++i)
      workers.emplace_back([&, i] {
        net::HttpSessionHolder holder;
        results[i] = net::HttpPostForm(holder, service.Url("/windows.php"), kBody, answers[i]);
      });
    for (auto& w : workers) w.join();
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (results[i] != 0) ok = false, why += " result " + std::to_string(results[i]);
      if (answers[i].rfind("yes|", 0) != 0) ok = false, why += " answer '" + answers[i] + "'";
    }
    if (service.Requests().size() != 4) ok = false, why += " requests seen by the service";
  }
  if (HttpLibraryMapped() != curl) ok = false, why += curl ? " library not mapped" : " library mapped";
  Finish(ok, why);
}

// With `library` in place of libcurl: no session, and the client's requests
// fail twice with the internal-error number (the load is not retried) and
// send nothing.
void RequestsWithABrokenLibrary(const char* library) {
  setenv("MV_CURL_LIBRARY", library, 1);
  setenv("MV_HTTP_TRANSPORT", "curl", 1);
  test::ServiceProcess service(kData);
  unsigned error = 0;
  const bool noSession = http::OpenSession("marevo", {}, error) == nullptr && error == http::kErrInternal;
  std::string answer = "keep";
  int results[2];
  for (int& r : results) {
    net::HttpSessionHolder holder;
    r = net::HttpPostForm(holder, service.Url("/windows.php"), kBody, answer);
  }
  const auto logLines = test::LogLines(std::filesystem::current_path() / "err.log");
  Finish(noSession && results[0] == int(http::kErrInternal) && results[1] == int(http::kErrInternal) && answer == "keep" && service.Requests().empty() &&
             logLines.size() == 2,
         "session refused " + std::to_string(noSession) + ", results " + std::to_string(results[0]) + " " +
             std::to_string(results[1]) + ", " + std::to_string(logLines.size()) + " log lines");
}

// Without it, plain requests go on while the library cannot be loaded;
// only the one that needs it (https here) fails, with the internal-error
// number and its log line.
void PlainRequestsWithABrokenLibrary() {
  setenv("MV_CURL_LIBRARY", "libmv-absent.so.0", 1);
  unsetenv("MV_HTTP_TRANSPORT");
  test::ServiceProcess service(kData);
  std::string answer;
  net::HttpSessionHolder plain;
  const int plainResult = net::HttpPostForm(plain, service.Url("/windows.php"), kBody, answer);
  std::string secureAnswer = "keep";
  net::HttpSessionHolder secure;
  const int secureResult = net::HttpPostForm(secure, "https://" + service.Url("/windows.php"), kBody, secureAnswer);
  const auto logLines = test::LogLines(std::filesystem::current_path() / "err.log");
  Finish(plainResult == 0 && answer.rfind("yes|", 0) == 0 && secureResult == int(http::kErrInternal) &&
             secureAnswer == "keep" && service.Requests().size() == 1 &&
             logLines == std::vector<std::string>{"HTTP Openrequest Error 错误码：12004"},
         "results " + std::to_string(plainResult) + " " + std::to_string(secureResult) + ", " +
             std::to_string(logLines.size()) + " log lines");
}

class TransportLoading : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "config");
    std::filesystem::current_path(dir_.path());
    log::SetLogPath((dir_.path() / "err.log").string());
    log::ResetLog();
  }
  void TearDown() override { std::filesystem::current_path(old_); }

  std::filesystem::path old_ = std::filesystem::current_path();
  test::TempDir dir_;
};

TEST_F(TransportLoading, FirstRequestsLoadTheLibraryOnceForAllThreads) {
  EXPECT_EXIT(FirstRequestsFromSeveralThreads(true), ::testing::ExitedWithCode(0), "");
}

TEST_F(TransportLoading, PlainRequestsLeaveTheLibraryUnloaded) {
  EXPECT_EXIT(FirstRequestsFromSeveralThreads(false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(PlainRequestsWithABrokenLibrary(), ::testing::ExitedWithCode(0),
              "HTTP requests fail: cannot load libmv-absent.so.0");
}

TEST_F(TransportLoading, LibraryThatCannotBeLoadedFailsEveryRequest) {
  struct Case {
    const char* library;
    const char* message;
  };
  // A file that is not there, and a library that is not libcurl.
  const Case cases[] = {
      {"libmv-absent.so.0", "HTTP requests fail: cannot load libmv-absent.so.0"},
      {"libz.so.1", "HTTP requests fail: libz.so.1 lacks curl_global_init"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    EXPECT_EXIT(RequestsWithABrokenLibrary(c.library), ::testing::ExitedWithCode(0), c.message);
  }
}

}  // namespace
