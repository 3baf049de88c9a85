#pragma once
// The media stack's first load, ahead of the first connection.

namespace vostel::agent::rtc {

// Loads and initialises what a connection is made of, once per process: GStreamer and its plugin
// registry, every element webrtcbin builds a connection from, the DTLS certificate all connections
// share (an RSA key made at first use: hundreds of milliseconds) and the H.264 decoder. Blocks its
// caller (run it on a thread of its own). A connection made meanwhile waits on the same one-time
// initialisations instead of doing them again. Best effort: what fails here fails again where a
// connection needs it, and is reported there.
void warm_up_media();

}  // namespace vostel::agent::rtc
