// The key hierarchy and blob cipher, judged by published vectors (RFC 8439, RFC 4231), by the
// argon2 program and by the token rules' own examples.

#include "glimmerbox/core/sync/sync_crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "glimmerbox/base/process.h"
#include "glimmerbox/base/text.h"
#include "glimmerbox/test/require_tool.h"

namespace glimmerbox::core::sync {
namespace {

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
  return hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(SyncCryptoTest, ChaChaPolyMatchesRfc8439Section282) {
  SyncKeyBytes key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  const std::string nonce_bytes = unhex("070000004041424344454647");
  SyncNonce nonce{};
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
  const std::string aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  auto sealed = aead_encrypt(key, nonce, plaintext, aad);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(hex(*sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e0"
            "60b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d2"
            "6586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  auto opened = aead_decrypt(key, nonce, *sealed, aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plaintext);
  auto without_aad = aead_decrypt(key, nonce, *sealed);
  ASSERT_FALSE(without_aad);
  EXPECT_EQ(without_aad.error().kind, SyncErrorKind::kCrypto);
}

TEST(SyncCryptoTest, HmacSha256MatchesRfc4231) {
  struct Case {
    std::string key;
    std::string data;
    const char* mac;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    const auto mac = hmac_sha256({reinterpret_cast<const std::uint8_t*>(c.key.data()), c.key.size()}, c.data);
    EXPECT_EQ(hex(mac), c.mac) << c.data;
  }
}

TEST(SyncCryptoTest, PasswordKeyIsTheArgon2ProgramsKey) {
  GLIMMERBOX_REQUIRE_TOOL("argon2");
  const std::string salt_text = "saltsaltsaltsaltsaltsaltsaltsalt";
  std::array<std::uint8_t, kSyncSaltSize> salt{};
  std::copy(salt_text.begin(), salt_text.end(), salt.begin());
  auto key = derive_password_key("correct horse", salt);
  ASSERT_TRUE(key);
  base::ProcessOptions options;
  options.program = "argon2";
  options.args = {salt_text, "-id", "-t", "3", "-m", "16", "-p", "4", "-l", "32", "-r"};
  auto run = base::run_process(options, std::chrono::seconds(30), "correct horse");
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(std::string(base::trim(run->out, "\n")), hex(*key));
}

TEST(SyncCryptoTest, SearchWordsFollowTheSplittingRules) {
  struct Case {
    const char* text;
    std::vector<std::string> words;  // in text order
  };
  const Case cases[] = {
      {"Hello, hello WORLD it's a test", {"hello", "hello", "world", "test"}},
      {"ab cd e", {}},
      {"éa é", {"éa"}},                    // 3 bytes stay, 2 bytes go
      {"snake_case v1.2", {"snake", "case"}},  // ASCII punctuation splits, pieces too short
      {"über\u00a0ÇA\u3000中文测试", {"über", "ça", "中文测试"}},  // Unicode White_Space splits
      {"İstanbul", {"i\u0307stanbul"}},  // full lower-casing
      {"a—dash 42x", {"a—dash", "42x"}},  // non-ASCII punctuation and digits stay inside
  };
  for (const Case& c : cases) EXPECT_EQ(tokenize_search_words(c.text), c.words) << c.text;

  const SyncKeys keys = derive_sync_keys(SyncKeyBytes{7}, 1);
  const auto tokens = search_tokens_of(keys.search_key, "Hello, hello WORLD it's a test");
  ASSERT_EQ(tokens.size(), 3u);  // hello, test, world: sorted and distinct
  EXPECT_EQ(tokens[0], search_token(keys.search_key, "hello"));
  EXPECT_EQ(tokens[1], search_token(keys.search_key, " TEST\t"));
  EXPECT_EQ(tokens[2], search_token(keys.search_key, "world"));
  EXPECT_TRUE(search_tokens_of(keys.search_key, "a bc de").empty());
}

// A chunk's tokens are worked out in batches, with words of one block and longer ones on
// different paths and words sorted by their first eight bytes before the rest: every token must
// still be the word's own MAC, in the words' byte order.
TEST(SyncCryptoTest, ChunkTokensAreEachWordsMacInByteOrder) {
  std::string text;
  std::vector<std::string> words;
  for (std::size_t length = 3; length <= 70; ++length) {  // across the 55-byte one-block bound
    for (const char* stem : {"prefixes", "prefixer", "zz", "\xc3\xa9t\xc3\xa9"}) {
      std::string word = stem;
      while (word.size() < length) word += static_cast<char>('a' + word.size() % 26);
      word.resize(length);
      if ((static_cast<unsigned char>(word.back()) & 0xC0) == 0x80 || static_cast<unsigned char>(word.back()) >= 0xC0) {
        continue;  // a cut character
      }
      words.push_back(word);
      std::string written = word;
      if (length % 2 == 0) {
        for (char& c : written) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      }
      text += written + (length % 3 ? " " : ", ");
    }
  }
  text += text;  // every word twice
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  ASSERT_GT(words.size(), 128u);  // more than one batch

  const SyncKeys keys = derive_sync_keys(SyncKeyBytes{9}, 1);
  const auto tokens = search_tokens_of(keys.search_key, text);
  ASSERT_EQ(tokens.size(), words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(hex(tokens[i]), hex(hmac_sha256(keys.search_key, words[i]))) << words[i];
  }
}

TEST(SyncCryptoTest, BlobsSealAndOpenOnlyWhenEverythingMatches) {
  const SyncKeys keys = derive_sync_keys(SyncKeyBytes{1, 2, 3}, 1);
  auto empty = encrypt_sync_blob(keys, "", BlobType::kOcr, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ciphertext.size(), kSyncTagSize);
  EXPECT_TRUE(empty->search_tokens.empty());
  const std::string nonce = base64_encode(std::string_view(reinterpret_cast<const char*>(empty->nonce.data()), 12));
  auto opened = decrypt_sync_blob(keys, empty->ciphertext, nonce, empty->checksum, BlobType::kOcr);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->plaintext, "");

  auto first = encrypt_sync_blob(keys, "chunk", BlobType::kTranscripts, "some words here");
  auto second = encrypt_sync_blob(keys, "chunk", BlobType::kTranscripts, std::nullopt);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->nonce, second->nonce);
  EXPECT_NE(first->ciphertext, second->ciphertext);
  EXPECT_EQ(first->checksum, second->checksum);
  EXPECT_EQ(first->checksum, sha256_hex("chunk"));
  EXPECT_EQ(first->search_tokens.size(), 3u);
  const std::string good_nonce = base64_encode(std::string_view(reinterpret_cast<const char*>(first->nonce.data()), 12));

  std::string altered = first->ciphertext;
  altered[0] = static_cast<char>(altered[0] ^ 1);
  std::string upper = first->checksum;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string ciphertext;
    std::string nonce;
    std::string checksum;
    SyncErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {first->ciphertext, base64_encode("12345678"), first->checksum, SyncErrorKind::kDataCorruption,
       "invalid nonce length: expected 12, got 8"},
      {first->ciphertext, "not base64!", first->checksum, SyncErrorKind::kSerialization, "base64 decode error"},
      {altered, good_nonce, first->checksum, SyncErrorKind::kCrypto, "decryption failed (authentication error)"},
      {first->ciphertext.substr(0, 10), good_nonce, first->checksum, SyncErrorKind::kCrypto,
       "decryption failed (authentication error)"},
      {first->ciphertext, good_nonce, upper, SyncErrorKind::kDataCorruption, "checksum mismatch: expected " + upper},
  };
  for (const Case& c : cases) {
    auto result = decrypt_sync_blob(keys, c.ciphertext, c.nonce, c.checksum, BlobType::kTranscripts);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().kind, c.kind) << c.message;
    EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
  }
  const SyncKeys other = derive_sync_keys(SyncKeyBytes{9}, 1);
  EXPECT_FALSE(decrypt_sync_blob(other, first->ciphertext, good_nonce, first->checksum, BlobType::kTranscripts));
}

// A chunk handed over whole is sealed in its own buffer when it has room for the tag, else into
// a new one; both must come out as the caller's copy would, tag included.
TEST(SyncCryptoTest, OwnedChunksSealWithOrWithoutRoomForTheTag) {
  const SyncKeys keys = derive_sync_keys(SyncKeyBytes{4, 5}, 1);
  std::string plain(100000, '\0');
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>('a' + i % 23);
  std::string exact = plain;  // a copy is made to its size
  std::string roomy;
  roomy.reserve(plain.size() + kSyncTagSize);
  roomy = plain;
  ASSERT_LT(exact.capacity(), plain.size() + kSyncTagSize);
  ASSERT_GE(roomy.capacity(), plain.size() + kSyncTagSize);
  for (std::string* owned : {&exact, &roomy}) {
    auto sealed = encrypt_owned_sync_blob(keys, std::move(*owned), BlobType::kOcr, std::nullopt);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->ciphertext.size(), plain.size() + kSyncTagSize);
    EXPECT_EQ(sealed->plaintext_size, plain.size());
    EXPECT_EQ(sealed->checksum, sha256_hex(plain));
    const std::string nonce =
        base64_encode(std::string_view(reinterpret_cast<const char*>(sealed->nonce.data()), sealed->nonce.size()));
    auto opened = decrypt_sync_blob(keys, sealed->ciphertext, nonce, sealed->checksum, BlobType::kOcr);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->plaintext, plain);
  }
}

TEST(SyncCryptoTest, Base64IsStrict) {
  // RFC 4648's vectors, and the bytes of the last six-bit groups.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}, {"\xfb\xff", "+/8="}};
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text).value(), bytes);
  }
  // A body's token array: the same texts, quoted, in order.
  SearchToken first{}, second{};
  first.fill(0xFB);
  second[31] = 1;
  std::string body = "{\"search_tokens\":";
  append_base64_array(body, std::vector<SearchToken>{first, second});
  const auto text_of = [](const SearchToken& t) {
    return base64_encode(std::string_view(reinterpret_cast<const char*>(t.data()), t.size()));
  };
  EXPECT_EQ(body, "{\"search_tokens\":[\"" + text_of(first) + "\",\"" + text_of(second) + "\"]");
  std::string empty;
  append_base64_array(empty, {});
  EXPECT_EQ(empty, "[]");
  // Every 12-bit group in both halves of a 3-byte group, read back by libsodium's decoder.
  std::string groups;
  for (std::uint32_t v = 0; v < 4096; ++v) {
    const std::uint32_t w = (v << 12) | (4095 - v);
    groups += {static_cast<char>(w >> 16), static_cast<char>((w >> 8) & 0xFF), static_cast<char>(w & 0xFF)};
  }
  EXPECT_EQ(base64_decode(base64_encode(groups)).value(), groups);
  EXPECT_EQ(base64_decode("aGk=").value(), "hi");
  for (const char* bad : {"aGk", "aGl=", "aG k=", "aGk==", "****"}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(SyncCryptoTest, MasterKeyWrapsAndUnwrapsOnlyWithItsPassword) {
  auto created = wrap_new_master_key("right password");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->wrapped.salt.size(), 44u);
  EXPECT_EQ(created->wrapped.encrypted_master_key.size(), 64u);
  EXPECT_EQ(created->wrapped.master_key_nonce.size(), 16u);
  EXPECT_EQ(created->keys.key_version, 1u);

  WrappedMasterKey wrapped = created->wrapped;
  wrapped.key_version = 3;
  auto unwrapped = unwrap_master_key(wrapped, "right password");
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(unwrapped->data_key, created->keys.data_key);
  EXPECT_EQ(unwrapped->search_key, created->keys.search_key);
  EXPECT_EQ(unwrapped->key_version, 3u);

  auto wrong = unwrap_master_key(created->wrapped, "wrong password");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, SyncErrorKind::kCrypto);
  WrappedMasterKey short_salt = created->wrapped;
  short_salt.salt = base64_encode(std::string(16, 's'));
  auto refused = unwrap_master_key(short_salt, "right password");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (SyncError{SyncErrorKind::kKey, "invalid salt length: expected 32, got 16"}));
  EXPECT_EQ(refused.error().display(), "key error: invalid salt length: expected 32, got 16");
}

TEST(SyncCryptoTest, KeysAreZeroedWhenMovedFromOrWiped) {
  SyncKeys keys = derive_sync_keys(SyncKeyBytes{5}, 2);
  const SyncKeyBytes data_key = keys.data_key;
  SyncKeys moved = std::move(keys);
  EXPECT_EQ(moved.data_key, data_key);
  EXPECT_EQ(keys.data_key, SyncKeyBytes{});  // NOLINT: the moved-from value is defined as zeros
  EXPECT_EQ(keys.master_key, SyncKeyBytes{});
  zeroize_sync_keys(moved);
  EXPECT_EQ(moved.search_key, SyncKeyBytes{});
  EXPECT_EQ(moved.key_version, 0u);
  // The data and search keys depend on the master key alone, not on the version.
  EXPECT_EQ(derive_sync_keys(SyncKeyBytes{5}, 1).data_key, derive_sync_keys(SyncKeyBytes{5}, 9).data_key);
}

}  // namespace
}  // namespace glimmerbox::core::sync
