#pragma once
// An offer whose bundled m-sections carry ICE credentials of their own (valid for an initial
// offer, RFC 8843 section 7.2.1) is refused by webrtcbin. Under BUNDLE only the transport of the
// first section of the group is used (RFC 8843 section 7.1.3), so giving the other sections its
// credentials changes nothing on the wire.

#include <string>
#include <string_view>

namespace vostel::agent::rtc {

// The offer with every bundled m-section's a=ice-ufrag and a=ice-pwd set to those of the group's
// first section. Text without a BUNDLE group, or whose first section has no credentials, comes
// back unchanged; line endings are kept.
std::string unify_bundle_credentials(std::string_view sdp);

}  // namespace vostel::agent::rtc
