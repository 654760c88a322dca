// The built-in recognition tables of the meeting detector. Program names are matched against the
// lower-cased name of the application in front (with or without ".exe"); site patterns are
// searched for in the lower-cased window title of a browser. Three program names are domain
// forms, the names some desktop wrappers of web meeting services report.

#include "glimmerbox/audio/meeting_detector.h"

namespace glimmerbox::audio {

const MeetingTables& default_meeting_tables() {
  static const MeetingTables tables{
      .meeting_apps =
          {
              "zoom.us", "zoom", "microsoft teams", "teams", "ms-teams", "facetime", "webex",
              "cisco webex meetings", "skype", "skype for business", "around", "whereby", "google meet", "tuple",
              "pop", "tandem", "loom", "riverside", "gather", "butter", "calendly.com", "daily.co", "ringcentral",
              "ringcentral meetings", "bluejeans", "gotomeeting", "goto meeting", "dialpad", "lifesize", "vonage",
              "8x8 meet", "8x8 work", "jitsi meet", "chime", "amazon chime",
          },
      .browsers =
          {
              "google chrome", "arc", "firefox", "safari", "microsoft edge", "brave browser", "chromium", "opera",
              "vivaldi", "zen browser", "orion", "floorp", "chrome", "msedge", "brave",
          },
      // In this order: the first pattern a title contains names the meeting.
      .meeting_url_patterns =
          {
              "meet.google.com",
              "teams.microsoft.com",
              "teams.live.com",
              "zoom.us/j/",
              "zoom.us/wc/",
              "zoom.us/my/",
              "whereby.com",
              "app.slack.com/huddle",
              "meet.jit.si",
              "jitsi",
              "riverside.fm/studio",
              "gather.town",
              "app.gather.town",
              "butter.us",
              "app.livestorm.co",
              "ping.gg",
              "calendly.com",
              "daily.co",
              "app.daily.co",
              "pop.com",
              "tuple.app",
              "tandem.chat",
              "meetings.ringcentral.com",
              "bluejeans.com",
              "app.gotomeeting.com",
              "app.chime.aws",
              "meetings.dialpad.com",
              "8x8.vc",
              "webex.com",
              "loom.com/share",
          },
  };
  return tables;
}

}  // namespace glimmerbox::audio
