#pragma once
// Whether the certificate the device's DTLS presented is the one its session description names
// (RFC 8842 section 5.1). The WebRTC stack accepts any peer certificate, so without this check a
// party on the media path could end DTLS towards each side with a certificate of its own.

#include <string_view>
#include <vector>

#include "vostel/runtime/error.hpp"

namespace vostel::agent::rtc {

// Checks `certificate_pem` (the peer's certificate, PEM) against every "a=fingerprint:" line of
// `sdp`, session- and media-level alike, each hashed with its own line's algorithm (sha-1,
// sha-224, sha-256, sha-384, sha-512; the digest as hexadecimal pairs joined by ":", in either
// case), comparing in constant time. Lines of another algorithm cannot be checked and are skipped,
// except the first: it is the one the handshake binds, so it must be checked.
// Errors: "el SDP no tiene a=fingerprint", "atributo a=fingerprint malformado: {value}",
// "el SDP lo nombra con un algoritmo desconocido: {algorithm}", "no se pudo leer" (the PEM),
// "el SDP nombra certificados distintos" (lines that cannot all name one certificate),
// "no coincide con la huella {algorithm} del SDP".
Status check_dtls_certificate(std::string_view sdp, std::string_view certificate_pem);

// The values of every "a=fingerprint:" line of `sdp`, in order, trimmed of blanks (views into `sdp`).
std::vector<std::string_view> sdp_fingerprint_values(std::string_view sdp);

}  // namespace vostel::agent::rtc
