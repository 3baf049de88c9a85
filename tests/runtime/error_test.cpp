/*
 * Checks that adding context to an error puts the newest text first and leaves the older ones
 * reachable through cause().
 */
#include <gtest/gtest.h>

#include "vostel/runtime/error.hpp"

TEST(Error, ContextChainJoinsWithColons) {
  vostel::Error e = vostel::Error("firma inválida").context("verificando").context("creando la conexión");
  EXPECT_EQ(e.to_string(), "creando la conexión: verificando: firma inválida");
  EXPECT_EQ(e.message(), "creando la conexión");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "verificando");
}
