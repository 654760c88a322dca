#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "glimmerbox/connect/ics_calendar.h"

namespace glimmerbox::connect {
namespace {

// ICU keeps the zone names of its own data, which for these two are the older spellings that
// the zone database still carries as links to the same zones.
bool same_zone(std::string_view ours, const std::string& icu) {
  static const std::set<std::pair<std::string_view, std::string_view>> kAliases = {
      {"Asia/Kolkata", "Asia/Calcutta"}, {"Asia/Kathmandu", "Asia/Katmandu"}};
  return ours == icu || kAliases.contains({ours, icu});
}

TEST(WindowsZones, TableAgreesWithIcuAndResolvesInTheSystemDatabase) {
  const auto table = windows_zone_table();
  EXPECT_EQ(table.size(), 70u);
  std::set<std::string_view> names;
  for (const auto& row : table) {
    EXPECT_TRUE(names.insert(row.windows_name).second) << "listed twice: " << row.windows_name;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString id;
    icu::TimeZone::getIDForWindowsID(
        icu::UnicodeString::fromUTF8(icu::StringPiece(row.windows_name.data(),
                                                      static_cast<int32_t>(row.windows_name.size()))),
        nullptr, id, status);
    ASSERT_TRUE(U_SUCCESS(status)) << row.windows_name;
    std::string icu_name;
    id.toUTF8String(icu_name);
    EXPECT_TRUE(same_zone(row.iana_name, icu_name))
        << row.windows_name << ": ours " << row.iana_name << ", ICU " << icu_name;
    EXPECT_EQ(windows_zone_to_iana(row.windows_name), row.iana_name);
    // Every target must be a zone of the system database the reader uses, or the row is dead.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path("/usr/share/zoneinfo") /
                                                 row.iana_name))
        << row.iana_name;
  }
  EXPECT_EQ(windows_zone_to_iana("pacific standard time"), std::nullopt);
  EXPECT_EQ(windows_zone_to_iana("Pacific Standard Time "), std::nullopt);
}

}  // namespace
}  // namespace glimmerbox::connect
