#include "glimmerbox/core/pii_removal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace glimmerbox::core {
namespace {

std::string rep(char c, std::size_t n) { return std::string(n, c); }

struct Case {
  std::string name;
  std::string input;
  std::string expected;
};

// Each label once, plus the edge cases where the wording of a pattern is easy to get wrong.
std::vector<Case> redaction_cases() {
  return {
      {"empty", "", ""},
      {"nothing to redact", "Meeting notes: ship 3 builds by Friday.", "Meeting notes: ship 3 builds by Friday."},
      {"password keeps keyword and blanks", "password:  hunter2 rest", "password:  [PASSWORD] rest"},
      {"password only first word of value", "Passphrase = correct horse", "Passphrase = [PASSWORD] horse"},
      {"password without word boundary", "spin: 42x", "spin: [PASSWORD]"},
      {"password keyword any case", "MASTER PASSWORD=abc", "MASTER PASSWORD=[PASSWORD]"},
      {"card with spaces", "pay 4111 1111 1111 1111 now", "pay [CREDIT_CARD] now"},
      {"card with hyphens", "4111-1111-1111-1111", "[CREDIT_CARD]"},
      {"card joined", "4111111111111111", "[CREDIT_CARD]"},
      {"ssn", "ssn 123-45-6789.", "ssn [SSN]."},
      {"email", "write to jane.doe+x@mail.example.org today", "write to [EMAIL] today"},
      {"phone with parentheses", "call (555) 123-4567", "call [PHONE]"},
      {"phone with dots", "call 555.123.4567", "call [PHONE]"},
      {"phone international", "+1 555 123 4567", "[PHONE]"},
      {"four-four digits stay", "room 1234-5678", "room 1234-5678"},
      {"version taken for address", "v 10.0.190.255", "v [IP_ADDRESS]"},
      {"address over 255 stays", "10.0.0.256x", "10.0.0.256x"},
      {"jwt", "t=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl", "t=[JWT_TOKEN]"},
      {"pem private key", "-----BEGIN RSA PRIVATE KEY-----\nMIIE", "[PRIVATE_KEY]\nMIIE"},
      {"pem secret", "-----BEGIN AGE SECRET-----", "[PRIVATE_KEY]"},
      {"database url loses password to email", "postgres://app:s3cret@db.example.com:5432/x",
       "postgres://app:[EMAIL]:5432/x"},
      {"connection string without dotted host", "redis://app:s3cret@cache:6379", "[CONNECTION_STRING]"},
      {"url with credentials", "ftp://user:pw@fileserver/path", "[URL_WITH_CREDENTIALS]"},
      {"stripe", "sk_live_" + rep('a', 24), "[STRIPE_KEY]"},
      {"supabase", "sb_secret_abc12", "[SUPABASE_KEY]"},
      {"slack", "xoxb-" + rep('7', 12) + "-abc", "[SLACK_TOKEN]"},
      {"discord", rep('M', 24) + ".GaBcDe." + rep('x', 27), "[DISCORD_TOKEN]"},
      {"gitlab", "glpat-" + rep('x', 20), "[GITLAB_TOKEN]"},
      {"npm", "npm_" + rep('a', 36), "[NPM_TOKEN]"},
      {"pypi", "pypi-" + rep('a', 50), "[PYPI_TOKEN]"},
      {"digitalocean", "dop_v1_" + rep('a', 64), "[DIGITALOCEAN_TOKEN]"},
      {"telegram", "123456789:" + rep('A', 35), "[TELEGRAM_TOKEN]"},
      {"twilio", "SK" + rep('b', 32), "[TWILIO_KEY]"},
      {"sendgrid", "SG." + rep('a', 22) + "." + rep('b', 43), "[SENDGRID_KEY]"},
      {"mailchimp", rep('f', 32) + "-us12", "[MAILCHIMP_KEY]"},
      {"aws key", "id AKIAIOSFODNN7EXAMPLE end", "id [AWS_KEY] end"},
      {"aws secret", "aws_secret_access_key = " + rep('w', 40), "[AWS_SECRET]"},
      {"azure", "AZURE_STORAGE_KEY=" + rep('Q', 44), "[AZURE_KEY]"},
      {"gcp private key", "{\"private_key\": \"-----BEGIN\\n", "{[GCP_KEY]\\n"},
      {"gcp private key id", "\"private_key_id\": \"" + rep('a', 40) + "\",", "[GCP_KEY],"},
      {"github", "ghp_" + rep('a', 36), "[GITHUB_TOKEN]"},
      {"openai", "sk-proj-" + rep('a', 24), "[OPENAI_KEY]"},
      {"anthropic form taken by openai row", "sk-ant-" + rep('a', 24), "[OPENAI_KEY]"},
      {"api key", "api_" + rep('z', 20), "[API_KEY]"},
      {"auth token", "Authorization: " + rep('t', 24), "[AUTH_TOKEN]"},
      {"env secret", "API_TOKEN=abcdefgh12", "[ENV_SECRET]"},
      {"env secret short value stays", "API_TOKEN=abc", "API_TOKEN=abc"},
      {"iban", "GB82WEST12345698765432", "[IBAN]"},
      {"seed phrase", "seed phrase: one two three four five six seven eight nine ten eleven twelve",
       "[SEED_PHRASE]"},
      {"backup codes", "backup codes: ABCD-1234 EFGH-5678", "[BACKUP_CODE]"},
      {"four asterisks stay", "****", "****"},
      {"eight asterisks", "pw ********", "pw [PASSWORD_DOTS]"},
      {"eight full stops", "wait........", "wait[PASSWORD_DOTS]"},
      {"bullets", "\u2022\u2022\u2022\u2022", "[PASSWORD_DOTS]"},
      {"mixed mask characters", "\u25CF\u00B7\u2043\u2981", "[PASSWORD_DOTS]"},
      {"password field", "Enter password hunter22", "[PASSWORD_FIELD]"},
      // Unicode-aware classes: non-ASCII digits and blanks count, accented words survive.
      {"arabic-indic digits are digits", "\u0664\u0661\u0661\u0661 \u0661\u0661\u0661\u0661 "
                                         "\u0661\u0661\u0661\u0661 \u0661\u0661\u0661\u0661",
       "[CREDIT_CARD]"},
      {"no-break space is a blank", "password:\u00A0geheim", "password:\u00A0[PASSWORD]"},
      {"accented text around", "Ünïcödé — passcode: 1234 ✓", "Ünïcödé — passcode: [PASSWORD] ✓"},
      {"invalid utf-8 kept", "\xff pin: 9 \xfe", "\xff pin: [PASSWORD] \xfe"},
  };
}

TEST(RemovePii, RedactsEachLabelAndKeepsTheRest) {
  for (const Case& c : redaction_cases()) {
    EXPECT_EQ(remove_pii(c.input), c.expected) << c.name;
  }
}

TEST(RemovePii, TableHasTheRowsInOrder) {
  const std::vector<PiiPattern>& table = init_pii_patterns();
  ASSERT_EQ(table.size(), 39u);
  const std::vector<std::string_view> expected = {
      "CREDIT_CARD",   "SSN",          "EMAIL",          "PHONE",        "IP_ADDRESS",        "JWT_TOKEN",
      "PRIVATE_KEY",   "PRIVATE_KEY",  "CONNECTION_STRING", "URL_WITH_CREDENTIALS", "STRIPE_KEY",
      "SUPABASE_KEY",  "SLACK_TOKEN",  "DISCORD_TOKEN",  "GITLAB_TOKEN", "NPM_TOKEN",         "PYPI_TOKEN",
      "DIGITALOCEAN_TOKEN", "TELEGRAM_TOKEN", "TWILIO_KEY", "SENDGRID_KEY", "MAILCHIMP_KEY", "AWS_KEY",
      "AWS_SECRET",    "AZURE_KEY",    "GCP_KEY",        "GCP_KEY",      "GITHUB_TOKEN",      "OPENAI_KEY",
      "ANTHROPIC_KEY", "API_KEY",      "AUTH_TOKEN",     "ENV_SECRET",   "IBAN",              "SEED_PHRASE",
      "BACKUP_CODE",   "PASSWORD_CONTEXT", "PASSWORD_DOTS", "PASSWORD_FIELD"};
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i].label(), expected[i]) << i;
  // Built once: a second call hands out the same table.
  EXPECT_EQ(&init_pii_patterns(), &table);
}

// The frame-image redaction checks single OCR words against every row, this one included.
TEST(RemovePii, PasswordContextRowMatchesWholeWords) {
  const PiiPattern& row = init_pii_patterns()[36];
  ASSERT_EQ(row.label(), "PASSWORD_CONTEXT");
  EXPECT_TRUE(row.is_match("PIN:1234"));
  EXPECT_FALSE(row.is_match("pinned"));
  EXPECT_EQ(row.replace_all("a pin=1 b", "[X]"), "a [X] b");
}

TEST(RemovePii, ConcurrentFirstUsersAgree) {
  const std::string input = "mail a@b.example and password: x";
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 50; ++n) results[i] = remove_pii(input);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, "mail [EMAIL] and password: [PASSWORD]");
}

// Long and hostile texts must cost bounded time, not run away, and ordinary long texts must
// still be redacted to the end.
TEST(RemovePii, LongInputStaysBounded) {
  std::string normal;
  while (normal.size() < 1'000'000) normal += "Note for bob@example.com: card 4111 1111 1111 1111. ";
  std::string backup = "backup code: ";  // one very long match: the JIT stack gives out
  while (backup.size() < 1'000'000) backup += "ABCD-";
  const std::vector<std::string> inputs = {
      normal,
      std::string(1'000'000, 'a'),
      "x://" + std::string(500'000, 'a') + ":" + std::string(500'000, 'b'),
      "password" + std::string(1'000'000, ' '),
      backup,
  };
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string out = remove_pii(inputs[i]);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(10)) << "input " << i;
    if (i == 0) {
      EXPECT_EQ(out.find('@'), std::string::npos);
      EXPECT_EQ(out.find("4111"), std::string::npos);
      EXPECT_TRUE(out.ends_with("Note for [EMAIL]: card [CREDIT_CARD]. ")) << out.substr(out.size() - 60);
    }
  }
}

// A search that gives up leaves that row's rest of the text as it was, but never loses text
// and never stops the rows after it.
TEST(RemovePii, FailedSearchKeepsTextAndLaterRows) {
  std::string hostile = "backup code: ";
  while (hostile.size() < 1'000'000) hostile += "ABCD-";
  const std::string input = hostile + " mail x@y.example";
  const std::string out = remove_pii(input);
  EXPECT_TRUE(out.starts_with("backup code: ABCD-ABCD-"));
  EXPECT_TRUE(out.ends_with(" mail [EMAIL]"));
  EXPECT_EQ(out.size(), input.size() - std::string("x@y.example").size() + std::string("[EMAIL]").size());
}

}  // namespace
}  // namespace glimmerbox::core
