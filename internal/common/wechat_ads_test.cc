/*
 * Exercises the ad provider callback from raw query to stored transaction, on both storage
 * backends. Most cases start from the fake's reference notice (VectorNotice) and change one thing:
 * a query pair, the timestamp, the nonce, the ciphertext, its padding or the decrypted JSON. The
 * query is then sent to Service::WechatCallback. Outcomes fall into a few classes: ErrNotFound
 * when every check passed but no ad context matched, the bare ErrInvalid for any refused input, an
 * echo for verification requests, and ErrConflict when a notice disagrees with a stored context or
 * transaction. Tests that insert contexts clear ad_contexts and ad_transactions between rounds,
 * because a leftover row would turn a later case into a replay.
 */
#include "internal/common/wechat_ads.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/common/ad_provider_fake.h"
#include "internal/common/service.h"
#include "internal/common/test_support.h"
#include "internal/events/events.h"

namespace tavrin::common {
namespace {

using testing::Base64;
using testing::DefaultAds;
using testing::DefaultStamina;
using testing::FeatureTest;
using testing::kT0;
using testing::Notice;
using testing::PercentEncode;
using testing::Query;
using testing::VectorNotice;

// The exact base64 encrypt value the fake must produce for the reference notice.
// ReproducesTheVector pins it so that every later test relying on the fake's output is known to
// start from the same bytes.
constexpr std::string_view kVectorEncrypt =
    "oKGio6SlpqeoqaqrrK2urx2XRWm0BrQU/"
    "wW0utaUjO7FLpc3DpketBZJx0Q0Ph39Vpkiymmwu6jjF4R5LDjT5CQkiqIOPWBb/"
    "5G7rhL0eQgv/o19sLDSJ5v92BIeeLwyOoxFbFd2R/k/qsCObjjLjwymx5yyv6kgCwBJq3tG/"
    "Y7R5dP5Mp2QRTH0FmZIaGeZD5ru"
    "cfMFRXMhI7q5xTeQnaGzE+pegA+f9BttFj4w1uNRZ2AuNxI3joHSDs87flVJ";
// Both the reference notice's custom_data and the id AddVectorContext inserts, which lets the
// reference notice find its context.
constexpr std::string_view kVectorContext = "00112233445566778899aabbccddeeff";
// The digest VectorPassesEveryCheck expects in the transaction row for tx-0001.
constexpr std::string_view kVectorDigest =
    "cff6190f16c5e656ecb972bb83f412fc610c83f27f7ff473f0e09a8b9c09f8d3";
// The reference notice's user_id; SetUp registers this player so the notice names a known player.
constexpr std::string_view kVectorPlayer = "ab5010123456";

// A notice in the provider's own keys; `amount` and the texts are spliced in
// as written, so a test can put any JSON there.
struct NoticeFields {
  // The defaults match the row AddVectorContext inserts (this player, placement rw1, provider item
  // coin, amount 1, this context id), so Text() with no field changed is accepted; each case then
  // changes a single field.
  std::string tx = R"("tx-0001")";
  std::string user = R"("ab5010123456")";
  std::string item = R"("coin")";
  std::string amount = "1";
  std::string custom = R"("00112233445566778899aabbccddeeff")";
  std::string unit = R"("rw1")";  // empty: the key is left out
  // Appended verbatim before the closing brace, so it must begin with a comma to keep the JSON
  // valid.
  std::string extra;

  // Keys come out in a fixed order. With the defaults the result is
  // {"transaction_id":"tx-0001","user_id":"ab5010123456",...,"ad_unit_id":"rw1"}. With unit set to
  // "", the ad_unit_id pair is dropped entirely.
  std::string Text() const {
    return R"({"transaction_id":)" + tx + R"(,"user_id":)" + user + R"(,"reward_item":)" + item +
           R"(,"reward_amount":)" + amount + R"(,"custom_data":)" + custom +
           (unit.empty() ? "" : R"(,"ad_unit_id":)" + unit) + extra + "}";
  }
};

// Keeps everything else from the reference notice, so the resulting query differs from the vector
// only in what decrypts.
Notice WithPlaintext(std::string plaintext) {
  Notice n = VectorNotice();
  n.plaintext = std::move(plaintext);
  return n;
}

// The timestamp is part of the signed text, so the cases built from this one reach the timestamp
// rules rather than failing on the signature.
Notice WithTimestamp(std::string ts) {
  Notice n = VectorNotice();
  n.timestamp = std::move(ts);
  return n;
}

// The plaintext padded by hand with `pad`, for padding the service must refuse.
Notice WithPadding(std::string pad) {
  // With openssl_padding off, the fake encrypts the text exactly as given, so `pad` alone decides
  // what the service sees as padding. Every pad used here is 16 bytes, a whole final block.
  Notice n = VectorNotice();
  n.plaintext = std::string(testing::kVectorNotice) + pad;
  n.openssl_padding = false;
  return n;
}

// Pairs with one value replaced (the signature stays as built).
std::string Replace(const Notice& n, const std::string& key, const std::string& value) {
  // Every pair with that key is changed. The signature is not recomputed, so altering any signed
  // value must fail the signature check, while altering the signature itself probes its accepted
  // forms.
  auto pairs = n.Pairs();
  for (auto& [k, v] : pairs) {
    if (k == key) v = value;
  }
  return Query(pairs);
}

std::string Signed(const std::vector<std::string>& parts,
                   std::vector<std::pair<std::string, std::string>> rest) {
  // The signature is computed over `parts` rather than over the pairs. This lets a caller sign
  // exactly what the service should sign, such as token, timestamp and nonce alone for an echo
  // request.
  rest.insert(rest.begin(), {"signature", testing::Sign(parts)});
  return Query(rest);
}

class AdCallbackTest : public FeatureTest {
 protected:
  void SetUp() override {
    FeatureTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // p2 serves as the foreign player in NoticeAgainstContext and as the player in EndToEnd.
    AddPlayer(kVectorPlayer);
    AddPlayer("p2");
  }
  // The context the reference notice names: placement rw1, provider item coin × 1, reward external
  // coin × 3. It is pending and expires 900 s after kT0 by default; NoticeAgainstContext varies
  // the expiry and the status.
  void AddVectorContext(int64_t expires_at = kT0 + 900, std::string status = "pending") {
    Exec(
        "INSERT INTO ad_contexts(id,player_id,placement_id,provider_item,provider_amount,"
        "reward_kind,reward_item,reward_amount,status,expires_at,created_at) "
        "VALUES(?,?,'rw1','coin',1,'external','coin',3,?,?,?)",
        {kVectorContext, kVectorPlayer, status, expires_at, kT0});
  }
  std::string ContextStatus() {
    return Text("SELECT status FROM ad_contexts WHERE id=?", {kVectorContext});
  }
};

// Ties the fake to fixed expected outputs for both encodings and for an echo signature. It also
// checks that the key fixture is the base64 of the 32 bytes 00..1f, so a drift in the fake shows
// up here rather than as puzzling failures elsewhere.
TEST(AdProviderFakeTest, ReproducesTheVector) {
  const Notice base64 = VectorNotice(true);
  EXPECT_EQ(base64.plaintext.size(), 160u);
  EXPECT_EQ(base64.EncryptValue(), kVectorEncrypt);
  EXPECT_EQ(base64.Signature(), "6219d2e4808ae6c999011ee25c95fc2aae3759d68c39aaccfacfa9c606433deb");
  const Notice raw = VectorNotice(false);
  // 160 bytes is a multiple of 16, so PKCS#7 adds a whole 16-byte block: 16 (IV) + 160 + 16 = 192.
  EXPECT_EQ(raw.EncryptValue().size(), 192u);
  EXPECT_EQ(raw.Signature(), "5433266685ef3a3757d3829d9a66216320fb1fcf727d34ed6a31077565237923");
  EXPECT_EQ(testing::Sign({std::string(testing::kVectorToken), "1700000000", "nonce-42"}),
            "16b753c3e6394d674be4ce450d8b2c7bdee2fb682dfcbe48fee102d117b611ca");
  EXPECT_EQ(testing::Base64(testing::Unhex("000102030405060708090a0b0c0d0e0f101112131415161718"
                                           "191a1b1c1d1e1f")),
            testing::kVectorKeyBase64);
}

TEST_P(AdCallbackTest, VectorPassesEveryCheck) {
  for (bool base64 : {true, false}) {
    SCOPED_TRACE(base64 ? "base64" : "raw");
    ASSERT_OK_AND_ASSIGN(Service svc, Build(std::nullopt, DefaultAds(base64 ? "base64" : "raw")));
    // No such context: every step before the lookup passed.
    EXPECT_KIND(svc.WechatCallback(ctx_, VectorNotice(base64).BuildQuery()), events::ErrNotFound);

    // The context is added only after the ErrNotFound check, so that first call proves every check
    // up to the context lookup passed.
    AddVectorContext();
    ASSERT_OK_AND_ASSIGN(CallbackOutcome out,
                         svc.WechatCallback(ctx_, VectorNotice(base64).BuildQuery()));
    EXPECT_TRUE(out.Accepted);
    EXPECT_FALSE(out.Echo.has_value());
    EXPECT_EQ(ContextStatus(), "verified");
    EXPECT_EQ(Text("SELECT digest FROM ad_transactions WHERE transaction_id='tx-0001'"),
              kVectorDigest);
    EXPECT_EQ(Text("SELECT context_id FROM ad_transactions"), kVectorContext);
    EXPECT_EQ(Int("SELECT received_at FROM ad_transactions"), kT0);
    // Clearing both tables lets the raw round insert its context afresh and find no earlier
    // tx-0001. Without this, the second round would meet a verified context and an existing
    // transaction.
    Exec("DELETE FROM ad_transactions");
    Exec("DELETE FROM ad_contexts");
  }
}

// kNotFound means every check passed and the lookup found no context; EdgeCases never inserts one.
enum class Want { kNotFound, kInvalid, kEcho };

struct QueryCase {
  std::string name;
  std::function<std::string()> query;
  Want want;
};

// Every query is built from the reference notice in base64 mode. A case that clears all checks
// therefore ends in ErrNotFound, and one refused anywhere ends in the bare ErrInvalid.
std::vector<QueryCase> EdgeCases() {
  const Notice v = VectorNotice();
  const std::string token(testing::kVectorToken);
  const std::string sig = v.Signature();
  const std::string enc = v.EncryptValue();
  std::string flipped = sig;
  // Changes the digit at index 10 to '1' if it was '0' and to '0' otherwise. The result is still
  // 64 hex digits, but it no longer matches.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  std::string upper = sig;
  // Upper-case hex is accepted (the "upper-case signature" case expects ErrNotFound), so the
  // comparison ignores hex letter case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Echo requests sign token, timestamp and nonce only; echostr itself is not part of the signed
  // text.
  auto echo = [token](std::string e) {
    return Signed({token, "1700000000", "nonce-42"},
                  {{"timestamp", "1700000000"}, {"nonce", "nonce-42"}, {"echostr", e}});
  };
  // Signs the base64 of arbitrary bytes, so a ciphertext of a chosen length passes the signature
  // and base64 steps and is refused by the length rule alone.
  auto bytes = [token](std::string sealed) {
    return Signed(
        {token, "1700000000", "nonce-42", Base64(sealed)},
        {{"timestamp", "1700000000"}, {"nonce", "nonce-42"}, {"encrypt", Base64(sealed)}});
  };
  // Inserts spaces after the opening brace to reach exactly n bytes; the spaces are valid JSON
  // whitespace. n must not be below the default text's length, or the size_t subtraction wraps.
  auto padded_to = [](size_t n) {
    NoticeFields f;
    std::string text = f.Text();
    text.insert(1, n - text.size(), ' ');
    return text;
  };
  // Each added '&' adds one empty part, and empty parts count. With the four parts of the
  // reference query, n = 10000 appends 9996 separators, giving 9999 '&' in all and 10000 parts.
  auto parts = [v](size_t n) {
    std::string q = v.BuildQuery();
    return q + std::string(n - 4, '&');
  };
  // Fills the value of an unknown key "pad" so the whole query is exactly n bytes. n must exceed
  // the base query's length plus five.
  auto sized = [v](size_t n) {
    std::string q = v.BuildQuery() + "&pad=";
    return q + std::string(n - q.size(), 'x');
  };

  return {
      {"the vector", [v] { return v.BuildQuery(); }, Want::kNotFound},
      {"pairs in another order",
       [v] {
         // Reversing the pairs still passes, so the signed text does not depend on query order.
         auto p = v.Pairs();
         std::reverse(p.begin(), p.end());
         return Query(p);
       },
       Want::kNotFound},
      // Signature.
      {"flipped signature digit", [v, flipped] { return Replace(v, "signature", flipped); },
       Want::kInvalid},
      {"upper-case signature", [v, upper] { return Replace(v, "signature", upper); },
       Want::kNotFound},
      {"63 hex digits", [v, sig] { return Replace(v, "signature", sig.substr(0, 63)); },
       Want::kInvalid},
      {"66 hex digits", [v, sig] { return Replace(v, "signature", sig + "00"); }, Want::kInvalid},
      {"signature not hex", [v, sig] { return Replace(v, "signature", "zz" + sig.substr(2)); },
       Want::kInvalid},
      {"no signature",
       [v] {
         auto p = v.Pairs();
         // Erases the signature pair, which comes first in Pairs() (the "no signature" case
         // depends on that position).
         p.erase(p.begin());
         return Query(p);
       },
       Want::kInvalid},
      {"signed with another token",
       [v] {
         // A correctly formed signature under another token must still be refused.
         Notice n = v;
         n.token = "another-token-0123456789";
         return n.BuildQuery();
       },
       Want::kInvalid},
      // Repeated keys.
      {"nonce twice", [v] { return v.BuildQuery() + "&nonce=nonce-42"; }, Want::kInvalid},
      {"nonce repeated as non%63e", [v] { return v.BuildQuery() + "&non%63e=nonce-42"; },
       Want::kInvalid},
      {"signature twice", [v, sig] { return v.BuildQuery() + "&signature=" + sig; },
       Want::kInvalid},
      {"timestamp twice", [v] { return v.BuildQuery() + "&timestamp=1700000000"; }, Want::kInvalid},
      {"encrypt again, empty", [v] { return v.BuildQuery() + "&encrypt="; }, Want::kInvalid},
      {"echostr twice, empty", [v] { return v.BuildQuery() + "&echostr&echostr"; }, Want::kInvalid},
      {"other keys repeat freely", [v] { return v.BuildQuery() + "&x=1&x=2&X=3"; },
       Want::kNotFound},
      {"keys percent-escaped",
       [v] {
         // Every key byte is sent as a %XX escape. Passing shows keys are decoded before they are
         // matched, as the non%63e case also shows for duplicates.
         std::string q;
         for (const auto& [k, val] : v.Pairs()) {
           std::string key;
           for (char c : k) key += "%" + testing::Hex(std::string(1, c));
           q += (q.empty() ? "" : "&") + key + "=" + PercentEncode(val);
         }
         return q;
       },
       Want::kNotFound},
      {"empty parts", [v] { return "&&" + v.BuildQuery() + "&&"; }, Want::kNotFound},
      // Form.
      {"a part with a semicolon", [v] { return v.BuildQuery() + "&x=a;b"; }, Want::kInvalid},
      {"a bad escape", [v] { return v.BuildQuery() + "&x=%zz"; }, Want::kInvalid},
      {"a short escape at the end", [v] { return v.BuildQuery() + "&x=%4"; }, Want::kInvalid},
      {"a lone percent in a key", [v] { return v.BuildQuery() + "&%=1"; }, Want::kInvalid},
      {"10000 parts", [parts] { return parts(10000); }, Want::kNotFound},
      {"10001 parts", [parts] { return parts(10001); }, Want::kInvalid},
      {"a query of 65536 bytes", [sized] { return sized(65536); }, Want::kNotFound},
      {"a query of 65537 bytes", [sized] { return sized(65537); }, Want::kInvalid},
      // Timestamps.
      {"timestamp +1700000000 escaped", [] { return WithTimestamp("+1700000000").BuildQuery(); },
       Want::kNotFound},
      {"timestamp 01700000000", [] { return WithTimestamp("01700000000").BuildQuery(); },
       Want::kNotFound},
      {"timestamp + sent raw",
       [] {
         // The "+" arrives as a space, so the signed text no longer parses.
         std::string q = WithTimestamp("+1700000000").BuildQuery();
         // "timestamp=" is 10 characters, so at + 10 is the start of "%2B". Those 3 characters are
         // replaced by a bare "+", which decodes to a space.
         const size_t at = q.find("timestamp=%2B");
         return q.replace(at + 10, 3, "+");
       },
       Want::kInvalid},
      {"timestamp 300 s early", [] { return WithTimestamp("1699999700").BuildQuery(); },
       Want::kNotFound},
      {"timestamp 300 s late", [] { return WithTimestamp("1700000300").BuildQuery(); },
       Want::kNotFound},
      {"timestamp 301 s early", [] { return WithTimestamp("1699999699").BuildQuery(); },
       Want::kInvalid},
      {"timestamp 301 s late", [] { return WithTimestamp("1700000301").BuildQuery(); },
       Want::kInvalid},
      {"timestamp 0", [] { return WithTimestamp("0").BuildQuery(); }, Want::kInvalid},
      {"timestamp negative", [] { return WithTimestamp("-1700000000").BuildQuery(); },
       Want::kInvalid},
      {"timestamp +-", [] { return WithTimestamp("+-1700000000").BuildQuery(); }, Want::kInvalid},
      {"timestamp with a fraction", [] { return WithTimestamp("1700000000.0").BuildQuery(); },
       Want::kInvalid},
      {"timestamp beyond int64", [] { return WithTimestamp("99999999999999999999").BuildQuery(); },
       Want::kInvalid},
      {"timestamp with a space", [] { return WithTimestamp(" 1700000000").BuildQuery(); },
       Want::kInvalid},
      {"no timestamp", [] { return WithTimestamp("").BuildQuery(); }, Want::kInvalid},
      // Nonces.
      {"nonce with a space inside",
       [] {
         Notice n = VectorNotice();
         // An inner space survives decoding and signing, so this case passes.
         n.nonce = "nonce 42";
         return n.BuildQuery();
       },
       Want::kNotFound},
      {"nonce with a trailing space",
       [] {
         Notice n = VectorNotice();
         // A trailing space is refused even though the signature matches.
         n.nonce = "nonce-42 ";
         return n.BuildQuery();
       },
       Want::kInvalid},
      {"nonce of 129 bytes",
       [] {
         Notice n = VectorNotice();
         // 129 bytes is refused, while the 8-byte reference nonce passes.
         n.nonce = std::string(129, 'n');
         return n.BuildQuery();
       },
       Want::kInvalid},
      {"no nonce",
       [] {
         Notice n = VectorNotice();
         // An empty nonce counts as no nonce.
         n.nonce = "";
         return n.BuildQuery();
       },
       Want::kInvalid},
      // Echo.
      {"echo of 4096 bytes", [echo] { return echo(std::string(4096, 'e')); }, Want::kEcho},
      {"echo of 4097 bytes", [echo] { return echo(std::string(4097, 'e')); }, Want::kInvalid},
      {"echo with encrypt",
       [v, enc, token] {
         // A request carrying both encrypt and echostr is refused, even when correctly signed; it
         // must be exactly one of the two.
         return Signed({token, "1700000000", "nonce-42", enc}, {{"timestamp", "1700000000"},
                                                                {"nonce", "nonce-42"},
                                                                {"encrypt", enc},
                                                                {"echostr", "hello"}});
       },
       Want::kInvalid},
      // Ciphertext.
      {"base64 with + unescaped",
       [v, enc] {
         // The encrypt value is appended after the query without percent-encoding. The reference
         // base64 contains '+', which then decodes to a space and breaks the signature or the
         // base64.
         std::string q = Replace(v, "encrypt", "");
         return q + enc;
       },
       Want::kInvalid},
      {"base64 without padding",
       [token] {
         // Base64 without its trailing "=" padding is refused rather than read leniently.
         const std::string text = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 43 chars
         return Signed({token, "1700000000", "nonce-42", text},
                       {{"timestamp", "1700000000"}, {"nonce", "nonce-42"}, {"encrypt", text}});
       },
       Want::kInvalid},
      {"base64 in the URL-safe alphabet",
       [v, enc, token] {
         // The reference text contains both '+' and '/', so the swap really changes it; the
         // URL-safe alphabet is refused even when correctly signed.
         std::string text = enc;
         std::replace(text.begin(), text.end(), '+', '-');
         std::replace(text.begin(), text.end(), '/', '_');
         return Signed({token, "1700000000", "nonce-42", text},
                       {{"timestamp", "1700000000"}, {"nonce", "nonce-42"}, {"encrypt", text}});
       },
       Want::kInvalid},
      {"no encrypt and no echo", [echo] { return echo(""); }, Want::kInvalid},
      {"ciphertext of 16 bytes", [bytes] { return bytes(std::string(16, 'c')); }, Want::kInvalid},
      {"ciphertext of 40 bytes", [bytes] { return bytes(std::string(40, 'c')); }, Want::kInvalid},
      // Padding, signed by the provider.
      {"padding byte 0", [] { return WithPadding(std::string(16, '\x00')).BuildQuery(); },
       Want::kInvalid},
      {"padding byte 17", [] { return WithPadding(std::string(16, '\x11')).BuildQuery(); },
       Want::kInvalid},
      {"a mixed padding run",
       [] { return WithPadding(std::string(15, '\x10') + "\x0f").BuildQuery(); }, Want::kInvalid},
      {"a run shorter than its byte",
       [] { return WithPadding(std::string(15, '\x0f') + "\x10").BuildQuery(); }, Want::kInvalid},
      {"a correct hand-made padding",
       [] { return WithPadding(std::string(16, '\x10')).BuildQuery(); }, Want::kNotFound},
      // The notice.
      {"notice not JSON", [] { return WithPlaintext("not json").BuildQuery(); }, Want::kInvalid},
      {"notice a list", [] { return WithPlaintext("[1]").BuildQuery(); }, Want::kInvalid},
      {"notice of 16384 bytes",
       [padded_to] { return WithPlaintext(padded_to(16384)).BuildQuery(); }, Want::kNotFound},
      {"notice of 16385 bytes",
       [padded_to] { return WithPlaintext(padded_to(16385)).BuildQuery(); }, Want::kInvalid},
      {"reward_amount 1.0",
       [] {
         NoticeFields f;
         // 1.0 is refused although it equals 1: reward_amount must be a JSON integer.
         f.amount = "1.0";
         return WithPlaintext(f.Text()).BuildQuery();
       },
       Want::kInvalid},
      {"reward_amount as text",
       [] {
         NoticeFields f;
         // A numeric string is not taken as a number.
         f.amount = R"("1")";
         return WithPlaintext(f.Text()).BuildQuery();
       },
       Want::kInvalid},
      {"reward_amount 0",
       [] {
         NoticeFields f;
         // Zero is refused, so an amount must be at least 1.
         f.amount = "0";
         return WithPlaintext(f.Text()).BuildQuery();
       },
       Want::kInvalid},
      {"transaction_id with NUL",
       [] {
         NoticeFields f;
         // The JSON escape decodes to a NUL byte inside transaction_id, which is refused.
         f.tx = R"("tx\u0000")";
         return WithPlaintext(f.Text()).BuildQuery();
       },
       Want::kInvalid},
      {"user_id with an edge space",
       [] {
         NoticeFields f;
         // A leading space in user_id is refused rather than trimmed.
         f.user = R"(" ab5010123456")";
         return WithPlaintext(f.Text()).BuildQuery();
       },
       Want::kInvalid},
      {"empty custom_data",
       [] {
         NoticeFields f;
         // custom_data is the context id, so an empty one is refused before any lookup.
         f.custom = R"("")";
         return WithPlaintext(f.Text()).BuildQuery();
       },
       Want::kInvalid},
      {"reward_item missing",
       [] {
         // Every other required key is present, so this isolates the missing reward_item.
         return WithPlaintext(
                    R"({"transaction_id":"t","user_id":"u","reward_amount":1,"custom_data":"c"})")
             .BuildQuery();
       },
       Want::kInvalid},
      {"unknown keys and folded letter case",
       [] {
         // Keys in another letter case are still matched, and an unknown nested key is ignored.
         // The notice passes every check and ends in ErrNotFound because context "c" does not
         // exist.
         return WithPlaintext(
                    R"({"Transaction_ID":"t","USER_ID":"u","reward_item":"coin","reward_amount":1,)"
                    R"("custom_data":"c","extra":{"x":[1,2]}})")
             .BuildQuery();
       },
       Want::kNotFound},
  };
}

// Compares the kind by address and also requires the fixed message and no cause. A refusal that
// wraps a cause or carries detail in its message does not count as bare.
bool IsBareInvalid(const Error& e) {
  return &e.kind() == &events::ErrInvalid && e.message() == "invalid business request" &&
         e.cause() == nullptr;
}

TEST_P(AdCallbackTest, EdgeCases) {
  ASSERT_OK_AND_ASSIGN(Service svc, Build(std::nullopt, DefaultAds("base64")));
  for (const QueryCase& c : EdgeCases()) {
    SCOPED_TRACE(c.name);
    auto r = svc.WechatCallback(ctx_, c.query());
    switch (c.want) {
      case Want::kNotFound:
        EXPECT_KIND(r, events::ErrNotFound);
        break;
      case Want::kInvalid:
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(IsBareInvalid(r.error())) << r.error().message();
        break;
      case Want::kEcho:
        ASSERT_TRUE(r.has_value()) << r.error().message();
        ASSERT_TRUE(r->Echo.has_value());
        EXPECT_EQ(*r->Echo, std::string(4096, 'e'));
        EXPECT_FALSE(r->Accepted);
        break;
    }
  }
  // No case, not even the echo, may leave a transaction row.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ad_transactions"), 0);
}

TEST_P(AdCallbackTest, EchoIsDecoded) {
  ASSERT_OK_AND_ASSIGN(Service svc, Build(std::nullopt, DefaultAds("raw")));
  const std::string token(testing::kVectorToken);
  // echostr is appended after signing and is not part of the signed text. "+" decodes to a space
  // and %3C, %3E, %26 to '<', '>', '&', giving "a <b>&c".
  const std::string q = Signed({token, "1700000000", "nonce-42"},
                               {{"timestamp", "1700000000"}, {"nonce", "nonce-42"}}) +
                        "&echostr=a+%3Cb%3E%26c";
  ASSERT_OK_AND_ASSIGN(CallbackOutcome out, svc.WechatCallback(ctx_, q));
  EXPECT_EQ(out.Echo, "a <b>&c");
}

TEST_P(AdCallbackTest, RawModeCarriesEscapedBytes) {
  ASSERT_OK_AND_ASSIGN(Service svc, Build(std::nullopt, DefaultAds("raw")));
  const Notice raw = VectorNotice(false);
  const std::string q = raw.BuildQuery();
  // In raw mode the encrypt value carries the ciphertext bytes themselves, percent-escaped; the
  // first three are the IV's.
  EXPECT_NE(q.find("encrypt=%A0%A1%A2"), std::string::npos);  // the IV's first bytes, escaped
  EXPECT_KIND(svc.WechatCallback(ctx_, q), events::ErrNotFound);
  // The base64 text is not raw ciphertext for this service.
  EXPECT_KIND(svc.WechatCallback(ctx_, VectorNotice(true).BuildQuery()), events::ErrInvalid);
}

// Without a rewarded placement, without any ads config, or with another provider, the callback
// behaves as absent. Each query ends in ErrNotFound, even a malformed one or one of 70000 bytes,
// over the 65536 cap, so the service answers before any parsing.
TEST_P(AdCallbackTest, NotUsableWithoutRewardedSettings) {
  AdsConfig splash_only = DefaultAds();
  splash_only.Placements = {Placement{"sp1", "splash", "", 0, std::nullopt}};
  splash_only.Token.clear();
  splash_only.AESKey.clear();
  AdsConfig other = DefaultAds();
  other.Provider = "other";
  struct Setup {
    std::string name;
    std::optional<AdsConfig> ads;
  };
  for (const Setup& s : {Setup{"only splash", splash_only}, Setup{"no ads", std::nullopt},
                         Setup{"another provider", other}}) {
    SCOPED_TRACE(s.name);
    ASSERT_OK_AND_ASSIGN(Service svc, Build(std::nullopt, s.ads));
    EXPECT_KIND(svc.WechatCallback(ctx_, VectorNotice().BuildQuery()), events::ErrNotFound);
    EXPECT_KIND(svc.WechatCallback(ctx_, "x=%zz;"), events::ErrNotFound);
    EXPECT_KIND(svc.WechatCallback(ctx_, std::string(70000, 'a')), events::ErrNotFound);
  }
}

TEST_P(AdCallbackTest, Acceptance) {
  ASSERT_OK_AND_ASSIGN(Service svc, Build(std::nullopt, DefaultAds()));
  AddVectorContext();
  const std::string query = VectorNotice().BuildQuery();
  // The first delivery verifies the context and records the transaction.
  ASSERT_TRUE(svc.WechatCallback(ctx_, query).has_value());

  // The same notice again, also after the context moved on.
  ASSERT_OK_AND_ASSIGN(CallbackOutcome again, svc.WechatCallback(ctx_, query));
  EXPECT_TRUE(again.Accepted);
  // RedeemAd moves the context on to grant_pending; the identical notice must still be accepted
  // afterwards.
  ASSERT_TRUE(svc.RedeemAd(ctx_, std::string(kVectorContext), std::string(kVectorPlayer)));
  EXPECT_EQ(ContextStatus(), "grant_pending");
  EXPECT_TRUE(svc.WechatCallback(ctx_, query).has_value());
  // A repeated identical notice is accepted without adding a second row.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ad_transactions"), 1);

  // The same transaction with other content.
  NoticeFields more;
  more.amount = "2";
  EXPECT_KIND(svc.WechatCallback(ctx_, WithPlaintext(more.Text()).BuildQuery()),
              events::ErrConflict);
  NoticeFields no_unit;
  // An ad_unit_id of "" differs from the stored "rw1", so this also counts as other content for
  // tx-0001.
  no_unit.unit = R"("")";
  EXPECT_KIND(svc.WechatCallback(ctx_, WithPlaintext(no_unit.Text()).BuildQuery()),
              events::ErrConflict);
  // Another transaction for a context that has one.
  NoticeFields second;
  second.tx = R"("tx-0002")";
  EXPECT_KIND(svc.WechatCallback(ctx_, WithPlaintext(second.Text()).BuildQuery()),
              events::ErrConflict);
  // None of the conflicting notices added a row.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM ad_transactions"), 1);
}

// Each case starts from an empty database, inserts the context with its own expiry and status, and
// sends the defaults with one field changed. Refused cases must leave the status unchanged and add
// no transaction. The expiry is inclusive: expires_at equal to kT0 passes, kT0 − 1 conflicts. The
// item comparison is case-sensitive, so "Coin" conflicts.
TEST_P(AdCallbackTest, NoticeAgainstContext) {
  struct Case {
    std::string name;
    std::function<void(NoticeFields&)> change;
    int64_t expires_at;
    std::string status;
    std::optional<const ErrorKind*> want;  // none: accepted
  };
  const std::vector<Case> cases = {
      {"as sent", [](NoticeFields&) {}, kT0 + 900, "pending", std::nullopt},
      {"expires this second", [](NoticeFields&) {}, kT0, "pending", std::nullopt},
      {"expired a second ago", [](NoticeFields&) {}, kT0 - 1, "pending", &events::ErrConflict},
      {"empty ad_unit_id", [](NoticeFields& f) { f.unit = R"("")"; }, kT0 + 900, "pending",
       std::nullopt},
      {"ad_unit_id left out", [](NoticeFields& f) { f.unit = ""; }, kT0 + 900, "pending",
       std::nullopt},
      {"another placement", [](NoticeFields& f) { f.unit = R"("rw-stamina")"; }, kT0 + 900,
       "pending", &events::ErrConflict},
      {"a foreign player", [](NoticeFields& f) { f.user = R"("p2")"; }, kT0 + 900, "pending",
       &events::ErrConflict},
      {"an unknown player", [](NoticeFields& f) { f.user = R"("nobody")"; }, kT0 + 900, "pending",
       &events::ErrConflict},
      {"another item", [](NoticeFields& f) { f.item = R"("Coin")"; }, kT0 + 900, "pending",
       &events::ErrConflict},
      {"another amount", [](NoticeFields& f) { f.amount = "2"; }, kT0 + 900, "pending",
       &events::ErrConflict},
      {"not pending", [](NoticeFields&) {}, kT0 + 900, "grant_pending", &events::ErrConflict},
      {"an unknown context", [](NoticeFields& f) { f.custom = R"("ffff")"; }, kT0 + 900, "pending",
       &events::ErrNotFound},
  };
  ASSERT_OK_AND_ASSIGN(Service svc, Build(std::nullopt, DefaultAds()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so that an accepted earlier case's row cannot turn this one into a replay
    // or a second transaction.
    Exec("DELETE FROM ad_transactions");
    Exec("DELETE FROM ad_contexts");
    AddVectorContext(c.expires_at, c.status);
    NoticeFields f;
    c.change(f);
    auto r = svc.WechatCallback(ctx_, WithPlaintext(f.Text()).BuildQuery());
    if (!c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_TRUE(r->Accepted);
      EXPECT_EQ(ContextStatus(), "verified");
      continue;
    }
    EXPECT_KIND(r, **c.want);
    EXPECT_EQ(ContextStatus(), c.status);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM ad_transactions"), 0);
  }
}

// From a context opened by the game to the reward the player gets.
TEST_P(AdCallbackTest, EndToEnd) {
  // Raw mode, with stamina configured so the reward can be granted.
  ASSERT_OK_AND_ASSIGN(Service svc, Build(DefaultStamina(), DefaultAds("raw")));
  ASSERT_OK_AND_ASSIGN(AdContext ad, svc.CreateAdContext(ctx_, "p2", "rw-stamina", "open-1"));
  // Redeeming before any verified notice is a conflict.
  EXPECT_KIND(svc.RedeemAd(ctx_, ad.ID, "p2"), events::ErrConflict);

  Notice n = VectorNotice(false);
  // A different IV, nonce and timestamp than the reference, so nothing here depends on the
  // reference notice's values.
  n.iv = testing::Unhex("0f0e0d0c0b0a09080706050403020100");
  n.nonce = "n-77";
  // Advance(899) below moves the clock by 899 s, so this timestamp is current. The context,
  // created at kT0, has not yet reached the default 900 s expiry that AddVectorContext also uses.
  n.timestamp = std::to_string(kT0 + 899);
  NoticeFields f;
  f.tx = R"("tx-77")";
  f.user = R"("p2")";
  f.item = R"("energy")";
  f.amount = "2";
  // custom_data carries the id CreateAdContext returned, quoted as a JSON string.
  f.custom = "\"" + ad.ID + "\"";
  f.unit = R"("rw-stamina")";
  n.plaintext = f.Text();
  Advance(899);
  ASSERT_OK_AND_ASSIGN(CallbackOutcome out, svc.WechatCallback(ctx_, n.BuildQuery()));
  EXPECT_TRUE(out.Accepted);
  ASSERT_OK_AND_ASSIGN(AdContext redeemed, svc.RedeemAd(ctx_, ad.ID, "p2"));
  EXPECT_EQ(redeemed.Status, "fulfilled");
  EXPECT_EQ(Int("SELECT balance FROM stamina WHERE player_id='p2'"), 55);
}

// Each part of the query shows one rule. "f==g" splits at the first "=", giving value "=g". "=e"
// gives an empty key. "d" gives an empty value. "&&" adds an empty part that is skipped. "%2B" and
// "%2b" both give "+", so hex case does not matter.
TEST(AdCallbackQueryTest, DecodesInOrder) {
  auto r = ParseCallbackQuery("a=1&b=x+y&c=%41%4a%4B&d&=e&&f==g&%2B=%2b");
  ASSERT_TRUE(r.has_value());
  const std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "x y"}, {"c", "AJK"}, {"d", ""}, {"", "e"}, {"f", "=g"}, {"+", "+"}};
  EXPECT_EQ(*r, want);
  // %00 decodes to a NUL byte that is kept rather than refused.
  auto nul = ParseCallbackQuery("a=%00");
  ASSERT_TRUE(nul.has_value());
  EXPECT_EQ((*nul)[0].second, std::string(1, '\0'));
  for (std::string_view bad : {"a=%", "a=%1", "a=%g1", "a;b", "a=1;", "%zz=1"}) {
    EXPECT_KIND(ParseCallbackQuery(bad), events::ErrInvalid);
  }
}

// The caps are checked through actual ciphertexts.
TEST(AdNoticeDecryptTest, LengthCapsAndPadding) {
  const std::string key =
      testing::Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const std::string iv(16, '\x07');
  // 32768 bytes in all: the IV and 2047 blocks, the last one all padding.
  const std::string big(32768 - 32, 'n');
  auto ok = DecryptNotice(key, testing::Encrypt(key, iv, big));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, big);
  EXPECT_KIND(DecryptNotice(key, testing::Encrypt(key, iv, big + std::string(16, 'n'))),
              events::ErrInvalid);
  // An empty text still gets a full padding block: 16 (IV) + 16 = 32 bytes, the smallest accepted
  // ciphertext.
  auto smallest = DecryptNotice(key, testing::Encrypt(key, iv, ""));
  ASSERT_TRUE(smallest.has_value());
  EXPECT_EQ(*smallest, "");
  // 31 bytes is both below 32 and not a multiple of 16.
  EXPECT_KIND(DecryptNotice(key, testing::Encrypt(key, iv, "x").substr(0, 31)), events::ErrInvalid);
  // With openssl padding off, the trailing \x01 is itself a valid one-byte pad, and stripping it
  // leaves the 15 'a'.
  auto block = DecryptNotice(key, testing::Encrypt(key, iv, std::string(15, 'a') + "\x01", false));
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(*block, std::string(15, 'a'));
  // The IV alone, 16 bytes, has no block to decrypt.
  EXPECT_KIND(DecryptNotice(key, iv), events::ErrInvalid);
  // A 31-byte key is refused.
  EXPECT_KIND(DecryptNotice(key.substr(1), testing::Encrypt(key, iv, "x")), events::ErrInvalid);
}

// Runs every TEST_P of AdCallbackTest once per storage backend.
INSTANTIATE_TEST_SUITE_P(Backends, AdCallbackTest, storage::testing::kBothBackends,
                         storage::testing::BackendName);

}  // namespace
}  // namespace tavrin::common
