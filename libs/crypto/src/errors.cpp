/*
 * Renders a CryptoError in two forms: to_string gives a Spanish sentence with the details of the
 * case, and name gives a fixed identifier equal to the enumerator. Both switch on kind, while
 * text, first and second are general slots whose meaning depends on that kind. A new kind needs a
 * case in both switches, or it will be shown as invalid JSON.
 */
#include "vostel/crypto/errors.hpp"

#include <fmt/format.h>

namespace vostel::crypto {

std::string CryptoError::to_string() const {
  switch (kind) {
    case Kind::InvalidLength:
      // Here text names the value, first is the expected byte count and second the count received.
      return fmt::format("largo inválido para {}: se esperaban {} bytes, llegaron {}", text, first, second);
    case Kind::InvalidEncoding: return fmt::format("codificación inválida en {}", text);
    case Kind::InvalidPublicKey: return "clave pública inválida";
    case Kind::InvalidSignature: return "firma inválida";
    case Kind::InvalidFingerprint: return "formato de fingerprint inválido";
    case Kind::InvalidDeviceId: return "device ID inválido: deben ser 9 dígitos";
    case Kind::HandshakeVersionMismatch:
      // first is this side's version and second the peer's, the order in which the handshake code
      // passes them.
      return fmt::format("versión de handshake incompatible: local {}, remota {}", first, second);
    case Kind::NonContributoryKeyExchange: return "el intercambio de claves no fue contributorio";
    case Kind::KeyConfirmationFailed: return "falló la confirmación de clave";
    case Kind::ChannelAlreadyTaken: return fmt::format("el canal {} ya fue entregado", text);
    case Kind::MalformedFrame: return "frame malformado";
    case Kind::UnsupportedFrameVersion: return fmt::format("versión de frame no soportada: {}", first);
    case Kind::DecryptionFailed: return "fallo al descifrar";
    case Kind::EncryptionFailed: return "fallo al cifrar";
    case Kind::SequenceViolation:
      // first is the expected counter and second the one in the frame: a receiver waiting for 5
      // that gets 7 reports "se esperaba 5, llegó 7".
      return fmt::format("número de secuencia inválido: se esperaba {}, llegó {}", first, second);
    case Kind::NonceExhausted: return "espacio de nonce agotado: hace falta un rekey";
    case Kind::InvalidCredential: return "credencial inválida";
    case Kind::WeakCredential: return fmt::format("la credencial no cumple la política: {}", text);
    case Kind::CredentialExpired: return "el código expiró o ya fue usado";
    case Kind::KdfFailure: return "fallo del KDF";
    case Kind::InvalidJson: return "JSON inválido";
  }
  // Reached when no case matches, such as a kind cast from an unknown number; the function still
  // has to return a string.
  return "JSON inválido";
}

// The views point at string literals, so they stay valid after the error object is gone.
std::string_view CryptoError::name() const {
  switch (kind) {
    case Kind::InvalidLength: return "InvalidLength";
    case Kind::InvalidEncoding: return "InvalidEncoding";
    case Kind::InvalidPublicKey: return "InvalidPublicKey";
    case Kind::InvalidSignature: return "InvalidSignature";
    case Kind::InvalidFingerprint: return "InvalidFingerprint";
    case Kind::InvalidDeviceId: return "InvalidDeviceId";
    case Kind::HandshakeVersionMismatch: return "HandshakeVersionMismatch";
    case Kind::NonContributoryKeyExchange: return "NonContributoryKeyExchange";
    case Kind::KeyConfirmationFailed: return "KeyConfirmationFailed";
    case Kind::ChannelAlreadyTaken: return "ChannelAlreadyTaken";
    case Kind::MalformedFrame: return "MalformedFrame";
    case Kind::UnsupportedFrameVersion: return "UnsupportedFrameVersion";
    case Kind::DecryptionFailed: return "DecryptionFailed";
    case Kind::EncryptionFailed: return "EncryptionFailed";
    case Kind::SequenceViolation: return "SequenceViolation";
    case Kind::NonceExhausted: return "NonceExhausted";
    case Kind::InvalidCredential: return "InvalidCredential";
    case Kind::WeakCredential: return "WeakCredential";
    case Kind::CredentialExpired: return "CredentialExpired";
    case Kind::KdfFailure: return "KdfFailure";
    case Kind::InvalidJson: return "InvalidJson";
  }
  return "InvalidJson";
}

}  // namespace vostel::crypto
