// The redaction table. Order matters: each row works on the output of the rows before it, so
// a text two rows could match is labelled by the earlier one (a database URL's "password@host"
// part is taken by EMAIL before CONNECTION_STRING sees it; an "sk-ant-" key by OPENAI_KEY).
// The vendor rows use each vendor's published token prefixes.

#include "glimmerbox/core/pii_removal.h"

#include <array>
#include <string>
#include <utility>

#include "pcre_pattern.h"

namespace glimmerbox::core {

namespace {

struct Row {
  std::string_view label;
  std::string_view pattern;
};

constexpr std::array<Row, 39> kPiiRows{{
    {"CREDIT_CARD", R"re(\b(?:\d{4}[-\s]?){3}\d{4}\b)re"},
    {"SSN", R"re(\b\d{3}-\d{2}-\d{4}\b)re"},
    {"EMAIL", R"re(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Z|a-z]{2,}\b)re"},
    {"PHONE",
     R"re(\+\d{1,3}[-.\s]?\(?[2-9]\d{2}\)?[-.\s]?\d{3}[-.\s]?\d{4}|\(?[2-9]\d{2}\)[-.\s]?\d{3}[-.\s]?\d{4}|[2-9]\d{2}[-.\s]\d{3}[-.\s]\d{4})re"},
    {"IP_ADDRESS",
     R"re(\b(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\b)re"},
    // "eyJ" is the base64url form of `{"`, the start of every JSON header.
    {"JWT_TOKEN", R"re(\beyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)re"},
    {"PRIVATE_KEY", R"re(-----BEGIN[A-Z\s]*PRIVATE KEY-----)re"},
    {"PRIVATE_KEY", R"re(-----BEGIN[A-Z\s]*SECRET-----)re"},
    {"CONNECTION_STRING",
     R"re((?i)(?:postgres|postgresql|mysql|mariadb|mongodb|mongodb\+srv|redis|rediss|amqp|amqps)://[^:]+:[^@]+@[^\s]+)re"},
    {"URL_WITH_CREDENTIALS", R"re([a-z][a-z0-9+.-]*://[^:]+:[^@]+@[^\s]+)re"},
    {"STRIPE_KEY", R"re(\b(?:sk_live|sk_test|pk_live|pk_test|rk_live|rk_test|whsec)_[A-Za-z0-9]{10,})re"},
    {"SUPABASE_KEY", R"re(\bsb_(?:publishable|secret)_[A-Za-z0-9_-]{5,})re"},
    {"SLACK_TOKEN", R"re(\b(?:xoxb|xoxp|xoxa|xoxr|xoxs|xoxe)-[A-Za-z0-9-]{10,})re"},
    {"DISCORD_TOKEN", R"re(\b[A-Za-z0-9_-]{24}\.[A-Za-z0-9_-]{6}\.[A-Za-z0-9_-]{27})re"},
    {"GITLAB_TOKEN", R"re(\b(?:glpat|gloas|glptt|glsoat)-[A-Za-z0-9_-]{20,})re"},
    {"NPM_TOKEN", R"re(\bnpm_[A-Za-z0-9]{36,})re"},
    {"PYPI_TOKEN", R"re(\bpypi-[A-Za-z0-9_-]{50,})re"},
    {"DIGITALOCEAN_TOKEN", R"re(\bdop_v1_[A-Za-z0-9]{64})re"},
    {"TELEGRAM_TOKEN", R"re(\b\d{8,10}:[A-Za-z0-9_-]{35})re"},
    {"TWILIO_KEY", R"re(\bSK[A-Za-z0-9]{32})re"},
    {"SENDGRID_KEY", R"re(\bSG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43})re"},
    {"MAILCHIMP_KEY", R"re(\b[0-9a-fA-F]{32}-us[0-9]{1,2})re"},
    {"AWS_KEY", R"re(\bAKIA[A-Z0-9]{16}\b)re"},
    {"AWS_SECRET", R"re((?i)(?:aws_secret|secret_access_key|aws_secret_access_key)\s*[=:]\s*[A-Za-z0-9/+=]{40})re"},
    {"AZURE_KEY",
     R"re((?i)(?:azure|az)[_-]?(?:storage|account|key|secret|connection)[_-]?(?:key|string)?\s*[=:]\s*[A-Za-z0-9+/=]{40,})re"},
    {"GCP_KEY", R"re("private_key"\s*:\s*"-----BEGIN)re"},
    {"GCP_KEY", R"re("private_key_id"\s*:\s*"[a-f0-9]{40}")re"},
    {"GITHUB_TOKEN", R"re(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{36,})re"},
    {"OPENAI_KEY", R"re(\bsk-(?:proj-)?[A-Za-z0-9_-]{20,})re"},
    {"ANTHROPIC_KEY", R"re(\bsk-ant-[A-Za-z0-9_-]{20,})re"},
    {"API_KEY", R"re(\b(?:api|key|token|secret|bearer)[-_][A-Za-z0-9_-]{20,})re"},
    {"AUTH_TOKEN", R"re((?i)\b(?:authorization|bearer)\s*[:\s]\s*[A-Za-z0-9_-]{20,})re"},
    {"ENV_SECRET", R"re(\b[A-Z][A-Z0-9_]*(?:SECRET|TOKEN|KEY|PASSWORD|CREDENTIAL)[A-Z0-9_]*\s*=\s*[^\s,;]{8,})re"},
    {"IBAN", R"re(\b[A-Z]{2}\d{2}[A-Z0-9]{4}\d{7}(?:[A-Z0-9]?){0,16}\b)re"},
    {"SEED_PHRASE",
     R"re((?i)\b(?:seed|recovery|mnemonic|backup)\s*(?:phrase|words?)?\s*[:\s]\s*(?:[a-z]+\s+){11,23}[a-z]+)re"},
    {"BACKUP_CODE", R"re((?i)(?:backup|recovery|2fa|totp)\s*(?:code|key)s?\s*[:\s]\s*(?:[A-Z0-9]{4,8}[-\s]?){2,})re"},
    {"PASSWORD_CONTEXT",
     R"re((?i)(?:master\s+)?(?:password|passcode|passphrase|pin|secret\s*key|unlock\s*code|security\s*code)[\s]*[:=][\s]*\S+)re"},
    // Mask characters: U+2022, U+00B7, U+25CF, U+25CB, U+25E6, U+2981, U+2043.
    {"PASSWORD_DOTS", R"re([•·●○◦⦁⁃]{4,}|\.{8,}|\*{8,})re"},
    {"PASSWORD_FIELD", R"re((?i)(?:encryption|confirm|enter|your)\s+password\s*[A-Za-z0-9!@#$%^&*]{4,})re"},
}};

// The password-context rule with its two groups: the keyword with separator and blanks (kept),
// and the value (one run of non-blank characters, replaced).
constexpr std::string_view kPasswordContextRule =
    R"re((?i)((?:master\s+)?(?:password|passcode|passphrase|pin|secret\s*key|unlock\s*code|security\s*code)[\s]*[:=][\s]*)(\S+))re";

constexpr std::string_view kPasswordContextLabel = "PASSWORD_CONTEXT";

const detail::CompiledPattern& password_context_rule() {
  static const detail::CompiledPattern rule(kPasswordContextRule);
  return rule;
}

std::vector<PiiPattern> build_table() {
  std::vector<PiiPattern> table;
  table.reserve(kPiiRows.size());
  for (const Row& row : kPiiRows) table.emplace_back(row.label, row.pattern);
  return table;
}

}  // namespace

PiiPattern::PiiPattern(std::string_view label, std::string_view pattern)
    : label_(label), compiled_(std::make_unique<detail::CompiledPattern>(pattern)) {}
PiiPattern::PiiPattern(PiiPattern&&) noexcept = default;
PiiPattern& PiiPattern::operator=(PiiPattern&&) noexcept = default;
PiiPattern::~PiiPattern() = default;

std::string_view PiiPattern::pattern() const { return compiled_->source(); }

bool PiiPattern::is_match(std::string_view text) const {
  return compiled_->search(text) != detail::CompiledPattern::Search::kNoMatch;
}

std::string PiiPattern::replace_all(std::string_view text, std::string_view replacement) const {
  return compiled_->replace_all(text, replacement, /*keep_group1=*/false, label_);
}

const std::vector<PiiPattern>& init_pii_patterns() {
  // A function-local static: the first caller builds it, concurrent first callers wait.
  static const std::vector<PiiPattern> table = build_table();
  return table;
}

std::string remove_pii(std::string_view text) {
  std::string result =
      password_context_rule().replace_all(text, "[PASSWORD]", /*keep_group1=*/true, kPasswordContextLabel);
  std::string replacement;
  for (const PiiPattern& row : init_pii_patterns()) {
    if (row.label() == kPasswordContextLabel) continue;
    replacement.assign("[").append(row.label()).append("]");
    result = row.replace_all(result, replacement);
  }
  return result;
}

}  // namespace glimmerbox::core
