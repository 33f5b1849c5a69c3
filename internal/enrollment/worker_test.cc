#include "internal/enrollment/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/platform/crypto/crypto.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/log/log.h"
#include "internal/platform/thread/thread.h"
#include "tests/fakes/fake_registry.h"

namespace tavrin::enrollment {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeRegistry;
using fakes::RegistryAnswer;
using fakes::RegistryResult;
using ::testing::ElementsAre;

// Holds the three keys that ProfileRules shows are required. The values themselves are never
// checked.
constexpr char kProfile[] = R"({"subject":"s","applicationChannelCode":"c","submission":{}})";

// Reads in binary mode so the tests can compare the files' JSON text byte for byte.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates any missing parents with default modes. StatePathUnderAFileFails also uses it to put a
// regular file where the worker expects a directory.
void WriteFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Masking with 07777 keeps the permission and special bits and drops the file-type bits, so
// results compare directly with 0600 or 0700. A failed stat is recorded as a test failure that
// names the path.
mode_t Mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Log lines without their time stamp ("YYYY/MM/DD HH:MM:SS ").
std::vector<std::string> Lines(const log::CaptureSink& sink) {
  std::vector<std::string> out;
  // The stamp "YYYY/MM/DD HH:MM:SS " is 10 + 1 + 8 + 1 = 20 characters, so substr(20) starts at
  // the level word.
  for (const auto& l : sink.Lines()) out.push_back(l.substr(20));
  return out;
}

class EnrollmentWorkerTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in tmpl's own buffer, which is why it gets tmpl.data(). The state
  // file sits under data/db so the tests can see both directories being created.
  EnrollmentWorkerTest() : registry_("/registry") {
    std::string tmpl = (fs::temp_directory_path() / "enrollment_test.XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    state_ = dir_ / "data" / "db" / "tavrin-enrollment.json";
    profile_ = dir_ / "profile.json";
    WriteFile(profile_, kProfile);
  }
  // The error_code overload keeps a failed removal from throwing during teardown.
  ~EnrollmentWorkerTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The URL ends in "/" so the first-cycle test can check that the stored identity drops it.
  Config Section() const { return {"game", registry_.Url() + "/", profile_, state_}; }

  tavrin::Result<Result> SyncOnce() { return Sync(Context(), client_, Section()); }

  Identity StoredIdentity() const {
    Identity id;
    auto v = json::Parse(ReadFile(state_));
    EXPECT_TRUE(v.has_value());
    if (v) {
      EXPECT_TRUE(ReadIdentity(*v, &id).has_value());
    }
    return id;
  }

  fs::path StatusPath() const { return state_.string() + ".status.json"; }

  // A leftover ".tmp" file means a whole-file write left its temporary name behind. Most tests
  // that write files end with this check.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.path().extension() == ".tmp") out.push_back(e.path());
    }
    return out;
  }

  // Runs the loop on a thread of its own until Stop().
  void Start(std::chrono::milliseconds period) {
    // cancel_ keeps the cancel function for Stop. ctx is captured by value, so the thread holds
    // its own copy.
    auto [ctx, cancel] = Context().WithCancel();
    cancel_ = cancel;
    loop_ =
        thread::Thread([this, ctx, period] { RunEvery(ctx, client_, Section(), logger_, period); });
  }
  // Call only after Start. join waits for RunEvery to return once ctx ends, so checks made after
  // Stop see a finished loop.
  void Stop() {
    cancel_();
    loop_.join();
  }

  fs::path dir_;
  fs::path state_;
  fs::path profile_;
  FakeRegistry registry_;
  httpclient::Client client_{httpclient::Options{}};
  // sink_ is declared before logger_ because logger_ is built from it, and members are constructed
  // in declaration order.
  log::CaptureSink sink_;
  log::Logger logger_{sink_};
  std::function<void()> cancel_;
  thread::Thread loop_;
};

// With an empty URL, Run must return before it creates the state directory, logs a line or sends a
// request.
TEST_F(EnrollmentWorkerTest, RunWithoutURLTouchesNothing) {
  Config c{"", "", "", state_};
  enrollment::Run(Context(), c, logger_);
  EXPECT_FALSE(fs::exists(state_.parent_path()));
  EXPECT_TRUE(sink_.Lines().empty());
  EXPECT_TRUE(registry_.requests().empty());
}

TEST_F(EnrollmentWorkerTest, FirstCycleCreatesIdentitySubmitsProfileAndLogsOnce) {
  // Keys out of order, white space, a key the worker owns, a "<" to escape.
  WriteFile(profile_, R"({ "submission": {"b": 1.50, "a": "<x>"},
    "externalApplicationId": "forged", "subject": null, "applicationChannelCode": "ch" })");
  // Run has a 60-second period, so cancelling right after the first INFO line keeps this test to a
  // single cycle.
  auto [ctx, cancel] = Context().WithCancel();
  Config c = Section();
  thread::Thread loop([&, ctx] { enrollment::Run(ctx, c, logger_); });
  ASSERT_TRUE(sink_.WaitFor("App enrollment status", 10s));
  cancel();
  loop.join();

  Identity id = StoredIdentity();
  EXPECT_EQ(id.Category, "game");
  EXPECT_EQ(id.URL, registry_.Url());  // trailing "/" cut
  EXPECT_EQ(crypto::ParseUUID(id.ID).value_or(""), id.ID);
  // In the 8-4-4-4-12 form, index 14 is the first character of the third group, which is the UUID
  // version digit. A '4' marks a random UUID.
  EXPECT_EQ(id.ID[14], '4');
  EXPECT_EQ(id.Token.size(), 64u);
  // The decode and encode round trip must give back the same text, so the token is valid hex in
  // the case that HexEncode produces.
  EXPECT_EQ(crypto::HexEncode(crypto::HexDecode(id.Token).value()), id.Token);
  // The identity file is compact JSON with its keys in declared order and no trailing newline.
  EXPECT_EQ(ReadFile(state_), R"({"category":"game","externalApplicationId":")" + id.ID +
                                  R"(","token":")" + id.Token + R"(","platformUrl":")" +
                                  registry_.Url() + R"("})");

  auto reqs = registry_.requests();
  // The fake's default GET answer is 404, so the cycle makes one GET and then one POST.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/registry/game/" + id.ID);
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/registry");
  EXPECT_EQ(reqs[1].body, R"({"applicationCategoryCode":"game","applicationChannelCode":"ch",)"
                          R"("externalApplicationId":")" +
                              id.ID +
                              R"(","subject":null,"submission":{"b":1.50,"a":"\u003cx\u003e"}})");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + id.Token);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }

  // feedback is written even when empty. integratedApplicationId, sdkPath and sdkUrl are left out
  // because they are empty.
  EXPECT_EQ(ReadFile(StatusPath()),
            R"({"applicationCategoryCode":"game","externalApplicationId":")" + id.ID +
                R"(","enrollmentStatus":"pending","enrollmentRevision":1,"feedback":""})");
  EXPECT_THAT(Lines(sink_), ElementsAre(R"(INFO App enrollment status status=pending revision=1 )"
                                        R"(integratedApplicationId="")"));
}

// A umask of 0277 would strip the owner's write and search bits. The exact 0700 and 0600 results
// show the modes are set explicitly. The umask is restored before any assertion, so a failure
// cannot leak it into other tests.
TEST_F(EnrollmentWorkerTest, FilesGetTheirModesWhateverTheUmask) {
  mode_t old = ::umask(0277);
  auto got = SyncOnce();
  ::umask(old);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(Mode(state_.parent_path().parent_path()), 0700u);
  EXPECT_EQ(Mode(state_.parent_path()), 0700u);
  EXPECT_EQ(Mode(state_), 0600u);
  EXPECT_EQ(Mode(StatusPath()), 0600u);
  EXPECT_TRUE(TempFiles().empty());
}

// A directory that already exists keeps 0750. Only directories the worker creates get 0700.
TEST_F(EnrollmentWorkerTest, ExistingDirectoriesKeepTheirModes) {
  fs::create_directories(state_.parent_path());
  fs::permissions(state_.parent_path(),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(SyncOnce().has_value());
  EXPECT_EQ(Mode(state_.parent_path()), 0750u);
}

// A GET answer that is not a usable result; the cycle ends with `want`, and
// only the listed POST answers decide the rest.
struct AnswerCase {
  const char* name;
  RegistryAnswer get;
  std::optional<RegistryAnswer> post;  // scripted POST answer; unset: the default
  const char* want;                    // empty: the cycle succeeds
  // Number of POSTs expected. Each case makes exactly one GET, so the total is 1 + posts.
  size_t posts;
};

// Sends a raw status and body, for answers the fake's result builder cannot produce, such as
// broken JSON or padding.
RegistryAnswer Body(int status, std::string body) {
  RegistryAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// Starts from the fake's default result so a case changes only the fields it names.
RegistryResult With(std::function<void(RegistryResult&)> f) {
  RegistryResult r;
  f(r);
  return r;
}

TEST_F(EnrollmentWorkerTest, AnswerChecks) {
  // A valid UUID that is not the identity's id, used for mismatches and as an integrated id.
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string own_id = "0c1ee0b8-1e6f-4b8a-9a3c-6f1c3c1ab001";
  // A result padded with spaces to a given length.
  auto padded = [&](size_t total) {
    // total must be at least doc.size(). 4194304 is 4 × 1024 × 1024. The added spaces are JSON
    // whitespace, so the padded body still parses.
    std::string doc = R"({"applicationCategoryCode":"game","externalApplicationId":")" + own_id +
                      R"(","enrollmentStatus":"pending","enrollmentRevision":1})";
    return doc + std::string(total - doc.size(), ' ');
  };
  // close_mid_header makes the fake drop the connection partway through the headers.
  RegistryAnswer cut_404 = RegistryAnswer::NotFound();
  cut_404.close_mid_header = true;
  // A 404 submits even when its body is over the size limit, so the status alone decides. A
  // rejected GET leads to a POST, and a rejected POST answer still ends the cycle in success. A
  // revision of 0 or none counts as an identity mismatch.
  const AnswerCase cases[] = {
      {"500", RegistryAnswer::Code(500), std::nullopt, "App enrollment HTTP 500", 0},
      // No answer at all: the status line alone must not count as a 404.
      {"header cut short", cut_404, std::nullopt, "App enrollment transport failed", 0},
      {"redirect not followed", RegistryAnswer::Redirect(), std::nullopt, "App enrollment HTTP 302",
       0},
      {"404 with an oversized body still submits", RegistryAnswer::NotFound(4194305), std::nullopt,
       "", 1},
      {"submission answered 404", RegistryAnswer::NotFound(), RegistryAnswer::NotFound(),
       "App enrollment HTTP 404", 1},
      {"submission answered 500", RegistryAnswer::NotFound(), RegistryAnswer::Code(500),
       "App enrollment HTTP 500", 1},
      {"pending is recorded", RegistryAnswer::Ok(), std::nullopt, "", 0},
      {"rejected submits again", RegistryAnswer::Ok(With([](auto& r) { r.status = "rejected"; })),
       RegistryAnswer::Ok(With([](auto& r) { r.status = "rejected"; })), "", 1},
      {"revision 0", RegistryAnswer::Ok(With([](auto& r) { r.revision = 0; })), std::nullopt,
       "App enrollment response identity mismatch", 0},
      {"no revision", RegistryAnswer::Ok(With([](auto& r) { r.revision.reset(); })), std::nullopt,
       "App enrollment response identity mismatch", 0},
      {"another id", RegistryAnswer::Ok(With([&](auto& r) { r.external_id = uuid; })), std::nullopt,
       "App enrollment response identity mismatch", 0},
      {"another category", RegistryAnswer::Ok(With([](auto& r) { r.category = "other"; })),
       std::nullopt, "App enrollment response identity mismatch", 0},
      {"mismatch in the submission's answer", RegistryAnswer::NotFound(),
       RegistryAnswer::Ok(With([](auto& r) { r.category = "Game"; })),
       "App enrollment response identity mismatch", 1},
      {"status in capitals", RegistryAnswer::Ok(With([](auto& r) { r.status = "ACCEPTED"; })),
       std::nullopt, "invalid App enrollment status", 0},
      {"no status", RegistryAnswer::Ok(With([](auto& r) { r.status.reset(); })), std::nullopt,
       "invalid App enrollment status", 0},
      {"accepted without integrated id",
       RegistryAnswer::Ok(With([](auto& r) { r.status = "accepted"; })), std::nullopt,
       "invalid App SDK binding", 0},
      {"accepted with a non-UUID", RegistryAnswer::Ok(With([](auto& r) {
         // The integrated id fails the UUID check even though sdkPath is built from it.
         r.status = "accepted";
         r.integrated_id = "not-a-uuid";
         r.sdk_path = "/api/sdk/applications/game/not-a-uuid";
       })),
       std::nullopt, "invalid App SDK binding", 0},
      {"accepted without sdkPath", RegistryAnswer::Ok(With([&](auto& r) {
         // A valid integrated id without an sdkPath is still not a binding.
         r.status = "accepted";
         r.integrated_id = uuid;
       })),
       std::nullopt, "invalid App SDK binding", 0},
      {"not JSON", Body(200, "{"), std::nullopt, "invalid App enrollment response", 0},
      {"empty body", Body(200, ""), std::nullopt, "invalid App enrollment response", 0},
      {"a list", Body(200, "[]"), std::nullopt, "invalid App enrollment response", 0},
      {"trailing bytes", Body(200, R"({"enrollmentStatus":"pending"} x)"), std::nullopt,
       "invalid App enrollment response", 0},
      {"revision as text", RegistryAnswer::Ok(With([](auto& r) {
         // A revision sent as a JSON string is an invalid response, not an identity mismatch.
         r.revision.reset();
         r.extra = {{"enrollmentRevision", R"("1")"}};
       })),
       std::nullopt, "invalid App enrollment response", 0},
      {"revision with a fraction", RegistryAnswer::Ok(With([](auto& r) {
         // A number with a fraction is refused even when its value is whole.
         r.revision.reset();
         r.extra = {{"enrollmentRevision", "1.0"}};
       })),
       std::nullopt, "invalid App enrollment response", 0},
      {"keys in other case and extra keys", RegistryAnswer::Ok(With([](auto& r) {
         // The upper-case key still supplies revision 3, and the unknown key is skipped, so the
         // cycle succeeds.
         r.revision.reset();
         r.extra = {{"ENROLLMENTREVISION", "3"}, {"unknown", R"({"x":[1]})"}};
       })),
       std::nullopt, "", 0},
      {"body of 4194304 bytes", Body(200, padded(4194304)), std::nullopt, "", 0},
      {"body of 4194305 bytes", Body(200, padded(4194305)), std::nullopt,
       "App enrollment response too large or unreadable", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case keeps request logs and scripted answers from carrying over.
    FakeRegistry registry("/registry");
    std::error_code ec;
    // Removes the whole directory so no status file from an earlier case survives.
    fs::remove_all(state_.parent_path(), ec);
    // The padded bodies name the identity's id, so the identity is made here.
    json::Writer w;
    // The identity's URL and category match the Config below, otherwise the cycle would stop with
    // the endpoint-changed error.
    WriteIdentity(w, {"game", own_id, std::string(64, 'a'), registry.Url()});
    WriteFile(state_, std::move(w).Finish().value());
    registry.AnswerOnce("GET", c.get);
    if (c.post) registry.AnswerOnce("POST", *c.post);

    auto got = Sync(Context(), client_, {"game", registry.Url(), profile_, state_});
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
      EXPECT_TRUE(fs::exists(StatusPath()));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_FALSE(fs::exists(StatusPath()));
    }
    EXPECT_EQ(registry.requests("POST").size(), c.posts);
    EXPECT_EQ(registry.requests().size(), 1 + c.posts);
    // No request reaches the redirect target, so redirects were not followed.
    for (const auto& r : registry.requests()) EXPECT_NE(r.path, registry.RedirectPath());
    EXPECT_TRUE(TempFiles().empty());
  }
}

TEST_F(EnrollmentWorkerTest, AcceptedAnswerGetsSDKURLOnTheRegistryHost) {
  ASSERT_TRUE(SyncOnce().has_value());  // makes the identity
  // An upper-case integrated UUID is accepted.
  const std::string integrated = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  registry_.AnswerOnce("GET", RegistryAnswer::Ok(With([&](auto& r) {
                         r.status = "accepted";
                         r.revision = 7;
                         r.integrated_id = integrated;
                         r.feedback = "ok";
                         r.sdk_path = "/api/sdk/applications/game/" + integrated;
                         r.sdk_url = "https://elsewhere.example/x";
                       })));
  auto got = SyncOnce();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The registry's sdkUrl is ignored. SDKURL is rebuilt from the registry's own scheme, host and
  // port followed by sdkPath.
  const std::string sdk_url = "http://127.0.0.1:" + std::to_string(registry_.port()) +
                              "/api/sdk/applications/game/" + integrated;
  EXPECT_EQ(got->SDKURL, sdk_url);
  EXPECT_EQ(ReadFile(StatusPath()),
            R"({"applicationCategoryCode":"game","externalApplicationId":")" + StoredIdentity().ID +
                R"(","enrollmentStatus":"accepted","enrollmentRevision":7,)"
                R"("integratedApplicationId":")" +
                integrated + R"(","feedback":"ok","sdkPath":"/api/sdk/applications/game/)" +
                integrated + R"(","sdkUrl":")" + sdk_url + R"("})");

  // A path built on the external id is not the binding.
  registry_.AnswerOnce("GET", RegistryAnswer::Ok(With([&](auto& r) {
                         r.status = "accepted";
                         r.integrated_id = integrated;
                         // The path ends in the external id, not the integrated one, so the
                         // binding check fails.
                         r.sdk_path = "/api/sdk/applications/game/" + StoredIdentity().ID;
                       })));
  got = SyncOnce();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "invalid App SDK binding");
}

TEST_F(EnrollmentWorkerTest, PendingAndRejectedPassSDKFieldsThrough) {
  // Answer sets every POST answer. The default 404 on GET leads to this POST.
  registry_.Answer("POST", RegistryAnswer::Ok(With([](auto& r) {
                     r.status = "rejected";
                     r.sdk_path = "anything";
                     r.sdk_url = "not even a URL";
                   })));
  auto got = SyncOnce();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // SDK fields of a rejected answer are returned as given. In AnswerChecks and the accepted test
  // only accepted answers have them checked.
  EXPECT_EQ(got->SDKPath, "anything");
  EXPECT_EQ(got->SDKURL, "not even a URL");
}

TEST_F(EnrollmentWorkerTest, FailedCycleLeavesStatusFile) {
  ASSERT_TRUE(SyncOnce().has_value());
  const std::string before = ReadFile(StatusPath());
  // A failed cycle leaves the earlier status file unchanged, byte for byte.
  registry_.AnswerOnce("GET", RegistryAnswer::Code(503));
  ASSERT_FALSE(SyncOnce().has_value());
  EXPECT_EQ(ReadFile(StatusPath()), before);

  // A good cycle replaces it whole, mode unchanged.
  registry_.AnswerOnce("GET", RegistryAnswer::Ok(With([](auto& r) { r.revision = 2; })));
  ASSERT_TRUE(SyncOnce().has_value());
  EXPECT_NE(ReadFile(StatusPath()), before);
  EXPECT_EQ(Mode(StatusPath()), 0600u);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(EnrollmentWorkerTest, ProfileRules) {
  struct Case {
    const char* name;
    std::optional<std::string> profile;  // unset: no file
    const char* want;
  };
  const std::string big = R"({"subject":1,"applicationChannelCode":2,"submission":")";
  // sized(n) makes exactly n bytes: the prefix, then filler, then the two closing characters `"}`.
  // So 65536 (64 KiB) passes and 65537 fails.
  auto sized = [&](size_t n) { return big + std::string(n - big.size() - 2, 'x') + "\"}"; };
  // The missing keys are checked in order subject, applicationChannelCode, submission, and matched
  // exactly by case, unlike the lenient identity reader.
  const Case cases[] = {
      {"missing file", std::nullopt, "App backend profile is unavailable"},
      {"exactly 65536 bytes", sized(65536), ""},
      {"65537 bytes", sized(65537), "App profile exceeds 64KiB or cannot be read"},
      {"null", "null", "App backend profile must be a JSON object"},
      {"a list", "[]", "App backend profile must be a JSON object"},
      {"not JSON", "{", "App backend profile must be a JSON object"},
      {"lacks subject and submission", R"({"applicationChannelCode":1})",
       "App backend profile is missing subject"},
      {"lacks channel", R"({"subject":1,"submission":1})",
       "App backend profile is missing applicationChannelCode"},
      {"lacks submission", R"({"subject":1,"applicationChannelCode":1})",
       "App backend profile is missing submission"},
      {"key in other case", R"({"subject":1,"applicationChannelCode":1,"Submission":1})",
       "App backend profile is missing submission"},
      {"null values count as present",
       R"({"subject":null,"applicationChannelCode":null,"submission":null})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing first gives the "missing file" case, which writes nothing.
    fs::remove(profile_);
    if (c.profile) WriteFile(profile_, *c.profile);
    auto got = SyncOnce();  // the default GET answer, 404, always submits
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST_F(EnrollmentWorkerTest, ProfileIsReadOnlyInCyclesThatSubmit) {
  // This profile lacks submission, yet the first cycle succeeds because a pending GET answer makes
  // no submission and so the profile is not read.
  WriteFile(profile_, R"({"subject":1,"applicationChannelCode":1})");
  registry_.Answer("GET", RegistryAnswer::Ok());
  auto got = SyncOnce();
  EXPECT_TRUE(got.has_value()) << got.error().message();
  registry_.Answer("GET", RegistryAnswer::Ok(With([](auto& r) { r.status = "rejected"; })));
  got = SyncOnce();
  ASSERT_FALSE(got.has_value());
  // The rejected answer makes a submission due, so the profile is read and the cycle fails before
  // any POST is sent.
  EXPECT_EQ(got.error().message(), "App backend profile is missing submission");
  EXPECT_TRUE(registry_.requests("POST").empty());
}

TEST_F(EnrollmentWorkerTest, IdentityRules) {
  const std::string url = registry_.Url();
  const std::string uuid = "0c1ee0b8-1e6f-4b8a-9a3c-6f1c3c1ab001";
  const std::string token(64, 'a');
  // Builds identity files with the same writer the worker uses, so every case differs only in the
  // field under test.
  auto doc = [](std::string category, std::string id, std::string token, std::string url) {
    json::Writer w;
    WriteIdentity(w, {category, id, token, url});
    return std::move(w).Finish().value();
  };
  struct Case {
    const char* name;
    std::string file;
    const char* want;
  };
  // A stored identity with another URL or category is refused, not replaced. 62 characters fail
  // the length rule. An upper-case token is accepted when read, although tokens made here are
  // lower-case.
  const Case cases[] = {
      {"another registry", doc("game", uuid, token, url + "/other"),
       "App enrollment endpoint changed; existing identity cannot be sent elsewhere"},
      {"another category", doc("arcade", uuid, token, url),
       "App enrollment endpoint changed; existing identity cannot be sent elsewhere"},
      {"token of 62 hex", doc("game", uuid, std::string(62, 'a'), url),
       "invalid App enrollment token state"},
      {"token not hex", doc("game", uuid, std::string(63, 'a') + "g", url),
       "invalid App enrollment token state"},
      {"id not a UUID", doc("game", "app-1", token, url), "invalid App enrollment ID state"},
      {"not JSON", "{", "invalid App enrollment identity file"},
      {"wrong type", R"({"token":1})", "invalid App enrollment identity file"},
      {"upper-case token is read", doc("game", uuid, std::string(64, 'F'), url), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(state_, c.file);
    const size_t before = registry_.requests().size();
    auto got = SyncOnce();
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want);
      // Identity errors stop the cycle before any request is sent.
      EXPECT_EQ(registry_.requests().size(), before);
    }
    // The identity file keeps its bytes in every case, including the accepted upper-case token.
    EXPECT_EQ(ReadFile(state_), c.file);  // never rewritten
  }
}

TEST_F(EnrollmentWorkerTest, ExistingIdentityIsAdopted) {
  const std::string uuid = "0c1ee0b8-1e6f-4b8a-9a3c-6f1c3c1ab001";
  // The token mixes upper and lower case and is sent exactly as stored.
  const std::string token = std::string(32, 'A') + std::string(32, '0');
  // Keys in other case and an undeclared key are read leniently.
  WriteFile(state_, R"({"CATEGORY":"game","externalApplicationID":")" + uuid + R"(","token":")" +
                        token + R"(","platformUrl":")" + registry_.Url() + R"(","note":1})");
  // The pending answer means no submission, so only the GET is sent.
  registry_.Answer("GET", RegistryAnswer::Ok());
  ASSERT_TRUE(SyncOnce().has_value());
  auto reqs = registry_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/registry/game/" + uuid);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer " + token);
}

// A dangling link at the state path fails with the path in the message. Nothing is created at the
// link's target, so the worker does not write through the link.
TEST_F(EnrollmentWorkerTest, DanglingLinkAtStatePathFailsNamingIt) {
  fs::create_directories(state_.parent_path());
  fs::create_symlink(dir_ / "nowhere", state_);
  auto got = SyncOnce();
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), ::testing::HasSubstr(state_.string()));
  EXPECT_TRUE(registry_.requests().empty());
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_TRUE(TempFiles().empty());
}

// "data" is a regular file, so the directories cannot be made, and the message names the state
// path.
TEST_F(EnrollmentWorkerTest, StatePathUnderAFileFails) {
  WriteFile(dir_ / "data", "a file");
  auto got = SyncOnce();
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), ::testing::HasSubstr(state_.string()));
}

// Eight concurrent first cycles. The set must hold exactly one target-and-token pair, so every
// request used the same stored id and token.
TEST_F(EnrollmentWorkerTest, ConcurrentFirstCyclesShareOneIdentity) {
  registry_.Answer("GET", RegistryAnswer::Ok());
  std::vector<thread::Thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this] {
      auto got = SyncOnce();
      EXPECT_TRUE(got.has_value()) << got.error().message();
    });
  }
  for (auto& t : threads) t.join();
  const Identity id = StoredIdentity();
  std::set<std::string> seen;
  for (const auto& r : registry_.requests())
    seen.insert(r.target + " " + r.Header("Authorization"));
  EXPECT_THAT(seen, ElementsAre("/registry/game/" + id.ID + " Bearer " + id.Token));
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(EnrollmentWorkerTest, NotConfiguredAndRuleErrors) {
  Config c = Section();
  // An empty StatePath means not configured.
  c.StatePath.clear();
  auto got = Sync(Context(), client_, c);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "App enrollment is not configured");

  c = Section();
  c.URL = "http://10.0.0.1/x///";
  got = Sync(Context(), client_, c);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "App enrollment requires HTTPS");

  c = Section();
  // A URL of only slashes with no profile path counts as not configured, and nothing is created on
  // disk.
  c.URL = "///";
  c.ProfilePath.clear();
  got = Sync(Context(), client_, c);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "App enrollment is not configured");
  EXPECT_FALSE(fs::exists(state_.parent_path()));
}

TEST_F(EnrollmentWorkerTest, TransportFailureHidesTheURL) {
  Config c = Section();
  {
    // The registry is destroyed at the end of this block, so nothing answers at its port. The
    // error then names neither the URL nor "secret-path".
    FakeRegistry gone;
    c.URL = gone.Url() + "/secret-path";
  }
  auto got = Sync(Context(), client_, c);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "App enrollment transport failed");
}

TEST_F(EnrollmentWorkerTest, LogsEachChangeOnce) {
  auto pending = [](int64_t rev) {
    return RegistryAnswer::Ok(With([rev](auto& r) { r.revision = rev; }));
  };
  // The expected lines trace these answers: revision 1 is logged, the repeat is not, the 500 gives
  // a WARN, revision 1 after the failure matches the last INFO and is not logged, and revision 2
  // is logged.
  for (auto a : {pending(1), pending(1), RegistryAnswer::Code(500), pending(1), pending(2)}) {
    registry_.AnswerOnce("GET", a);
  }
  RegistryAnswer held = pending(3);
  held.hold = true;
  // Every later GET gets the held answer. Its cycle ends with the stop and so logs nothing.
  registry_.Answer("GET", held);
  Start(1ms);
  // The sixth cycle waits on its held answer until the stop.
  ASSERT_TRUE(registry_.WaitForRequests(6, 10s));
  Stop();
  EXPECT_THAT(Lines(sink_), ElementsAre(R"(INFO App enrollment status status=pending revision=1 )"
                                        R"(integratedApplicationId="")",
                                        R"(WARN App enrollment synchronization failed )"
                                        R"(error="App enrollment HTTP 500")",
                                        R"(INFO App enrollment status status=pending revision=2 )"
                                        R"(integratedApplicationId="")"));
  EXPECT_EQ(registry_.requests().size(), 6u);
}

TEST_F(EnrollmentWorkerTest, StopDuringARequestLogsNothing) {
  RegistryAnswer held = RegistryAnswer::Ok();
  held.hold = true;
  registry_.Answer("GET", held);
  // A one-hour period means only the first cycle runs before Stop.
  Start(1h);
  ASSERT_TRUE(registry_.WaitForRequests(1, 10s));
  Stop();  // returns only once the request is cancelled
  EXPECT_TRUE(sink_.Lines().empty());
  EXPECT_FALSE(fs::exists(StatusPath()));
  EXPECT_EQ(registry_.requests().size(), 1u);
}

TEST_F(EnrollmentWorkerTest, RunsAgainOnEachTick) {
  registry_.Answer("GET", RegistryAnswer::Ok());
  // With a 1 ms period, three cycles finish quickly. Identical answers still produce only the
  // first INFO line.
  Start(1ms);
  ASSERT_TRUE(registry_.WaitForRequests(3, 10s));
  Stop();
  // Unchanged answers: one line for all cycles.
  EXPECT_EQ(sink_.Lines().size(), 1u);
}

}  // namespace
}  // namespace tavrin::enrollment
