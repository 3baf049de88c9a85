/*
 * Names the phases, decides which moves between them are legal, and turns session keys into the
 * channel ciphers. secure() derives the three channels from the keys and moves them into one
 * Ciphers, whose destructor wipes the key state it holds.
 */
#include "attempt_phase.hpp"

#include <array>

namespace vostel::viewer_core::detail {

std::string_view phase_name(Phase phase) {
  // Indexed by Phase value; one name too few would still compile and leave an empty name at the
  // end.
  static constexpr std::array<std::string_view, std::variant_size_v<PhaseData>> names = {
      "signaling", "esperando_al_equipo", "conexion_p2p", "handshake", "autenticacion", "estable", "fin"};
  return names[static_cast<std::size_t>(phase)];
}

bool phase_change_allowed(Phase from, Phase to) {
  // Tested first, so Ending to Ending is refused too.
  if (from == Phase::Ending) return false;
  if (to == Phase::Ending) return true;
  // From Handshake (3) only Authentication (4) passes here; 3 and 5 are refused.
  return static_cast<int>(to) == static_cast<int>(from) + 1;
}

Ciphers::Ciphers(crypto::ChannelCipher control, crypto::ChannelCipher input, crypto::ChannelCipher bulk)
    : control_sealer(std::move(control.sealer)),
      input_sealer(std::move(input.sealer)),
      bulk_sealer(std::move(bulk.sealer)),
      control_opener(std::move(control.opener)),
      bulk_opener(std::move(bulk.opener)) {
  // This opener is not moved into a member, so the destructor would never reach its keys.
  crypto::frame_keys_zeroize(input.opener);
}

Ciphers::~Ciphers() {
  for (crypto::FrameState* state :
       {static_cast<crypto::FrameState*>(&control_sealer), static_cast<crypto::FrameState*>(&input_sealer),
        static_cast<crypto::FrameState*>(&bulk_sealer), static_cast<crypto::FrameState*>(&control_opener),
        static_cast<crypto::FrameState*>(&bulk_opener)})
    crypto::frame_keys_zeroize(*state);
}

Result<Secured> secure(crypto::SessionKeys keys) {
  auto control = crypto::channel_keys(keys, crypto::ChannelId::Control);
  if (!control) return fail(Error("el canal de control ya estaba tomado", control.error().to_error()));
  auto input = crypto::channel_keys(keys, crypto::ChannelId::Input);
  auto bulk = crypto::channel_keys(keys, crypto::ChannelId::Bulk);
  if (!input) return fail(input.error().to_error());
  if (!bulk) return fail(bulk.error().to_error());
  Ciphers ciphers(std::move(*control), std::move(*input), std::move(*bulk));
  return Secured{std::move(keys), std::move(ciphers)};
}

}  // namespace vostel::viewer_core::detail
