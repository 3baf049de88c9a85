#pragma once
// The page's per-call channels as the commands see them: JSON messages through the bridge, in
// order; pictures on the page's own stream from the loopback listener.

#include <cstdint>
#include <functional>
#include <memory>

#include "vostel/app_core/channel.hpp"

namespace vostel::viewer {

struct PageLink;
class FramesListener;

// Resolves a call's "__CHANNEL__:<id>" to the channel of that page. Callable from any thread.
std::function<std::shared_ptr<app_core::Channel>(std::uint64_t, bool)> make_channel_resolver(
    std::shared_ptr<PageLink> link, std::shared_ptr<FramesListener> frames);

}  // namespace vostel::viewer
