// The e-mail kind's connection test: one message over SMTP through libcurl.
//
// Port 465 speaks TLS from the first byte (smtps); every other port starts in plain text and
// must be upgraded with STARTTLS: a server that does not offer it fails the test, so the
// password never crosses the network in clear. The certificate is verified against the host.

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "connection_kinds.h"
#include <ctime>

namespace glimmerbox::connect {
namespace {

// "587", "+25" -> the port; anything else (letters, a sign, empty, out of range) gives 587.
unsigned smtp_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port > 65535) return 587;
  return port;
}

struct Mailbox {
  std::string address;  // local@domain
  std::string text;     // as written, for the header
};

// One mailbox: "local@domain" or "Display Name <local@domain>". A list of several, a missing
// or doubled '@', blanks or control characters inside the address are refused.
base::Result<Mailbox> parse_mailbox(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return base::fail(base::ErrorCode::kInvalidInput,
                      "invalid email address \"" + std::string(text) + "\": " + std::string(why));
  };
  std::string_view trimmed = text;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
  std::string_view address = trimmed;
  if (const auto open = trimmed.rfind('<'); open != std::string_view::npos) {
    if (!trimmed.ends_with('>')) return bad("unclosed angle bracket");
    address = trimmed.substr(open + 1, trimmed.size() - open - 2);
    const std::string_view name = trimmed.substr(0, open);
    if (name.find_first_of(",<>@") != std::string_view::npos && !(name.starts_with('"'))) {
      return bad("more than one mailbox");
    }
  }
  if (address.find(',') != std::string_view::npos || address.find(';') != std::string_view::npos) {
    return bad("more than one mailbox");
  }
  const auto at = address.find('@');
  if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) {
    return bad("an address needs exactly one '@'");
  }
  if (at == 0 || at + 1 == address.size()) return bad("missing user or domain");
  for (char c : address) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '<' || c == '>' || c == '"' || c == 0x7f) {
      return bad("invalid character in address");
    }
  }
  for (char c : trimmed) {
    if (c == '\r' || c == '\n') return bad("line break in address");
  }
  return Mailbox{std::string(address), std::string(trimmed)};
}

// RFC 5322 date in UTC, written without the locale (the shell sets one).
std::string mail_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

struct Upload {
  std::string data;
  std::size_t sent = 0;
};

std::size_t read_payload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, upload->data.size() - upload->sent);
  std::memcpy(buffer, upload->data.data() + upload->sent, n);
  upload->sent += n;
  return n;
}

}  // namespace

TestResult test_email(const TestContext& context, const nlohmann::json& k) {
  std::string values[6];
  const char* const keys[6] = {"smtp_host", "smtp_port", "username", "password", "from", "to"};
  for (int i = 0; i < 6; ++i) {
    auto value = require_field(k, keys[i]);
    if (!value) return base::fail(value.error());
    values[i] = std::move(*value);
  }
  const auto& [host, port_text, username, password, from_text, to_text] = values;
  const unsigned port = smtp_port(port_text);
  auto from = parse_mailbox(from_text);
  if (!from) return base::fail(from.error());
  auto to = parse_mailbox(to_text);
  if (!to) return base::fail(to.error());
  if (host.find_first_of("/?#@ \r\n") != std::string::npos || host.empty()) {
    return base::fail(base::ErrorCode::kInvalidInput, "invalid SMTP host: " + host);
  }

  Upload upload;
  upload.data = "Date: " + mail_date() + "\r\n" + "From: " + from->text + "\r\n" +
                "To: " + to->text + "\r\n" + "Subject: glimmerbox test\r\n" + "MIME-Version: 1.0\r\n" +
                "Content-Type: text/plain; charset=utf-8\r\n" + "\r\n" + "glimmerbox email connected\r\n";

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return base::fail(base::ErrorCode::kInternal, "SMTP client: curl_easy_init failed");
  const bool implicit_tls = port == 465;
  const std::string url = std::string(implicit_tls ? "smtps://" : "smtp://") +
                          (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                          std::to_string(port);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> recipients(nullptr, &curl_slist_free_all);
  recipients.reset(curl_slist_append(nullptr, ("<" + to->address + ">").c_str()));
  char error_text[CURL_ERROR_SIZE] = {};
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl.get(), option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (context.endpoints.ca_file) set(CURLOPT_CAINFO, context.endpoints.ca_file->c_str());
  set(CURLOPT_USERNAME, username.c_str());
  set(CURLOPT_PASSWORD, password.c_str());
  set(CURLOPT_MAIL_FROM, ("<" + from->address + ">").c_str());
  set(CURLOPT_MAIL_RCPT, recipients.get());
  set(CURLOPT_READFUNCTION, &read_payload);
  set(CURLOPT_READDATA, &upload);
  set(CURLOPT_UPLOAD, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(context.endpoints.connect_timeout,
                                                              context.endpoints.test_timeout).count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(context.endpoints.test_timeout.count()));
  if (rc != CURLE_OK) {
    return base::fail(base::ErrorCode::kInternal, std::string("SMTP client: ") + curl_easy_strerror(rc));
  }
  rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    std::string cause = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
    const base::ErrorCode code = rc == CURLE_OPERATION_TIMEDOUT ? base::ErrorCode::kTimeout
                                 : rc == CURLE_LOGIN_DENIED     ? base::ErrorCode::kPermissionDenied
                                                                : base::ErrorCode::kUnavailable;
    return base::fail(code, "SMTP " + host + ":" + std::to_string(port) + " failed: " + cause);
  }
  return std::string("test email sent");
}

}  // namespace glimmerbox::connect
