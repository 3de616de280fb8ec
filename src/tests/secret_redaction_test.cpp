/*
 * Compares the whole result of redact_secrets for each text in a table, so a case fails when a
 * credential survives and also when a harmless word is lost.
 */
#include "commands/secret_redaction.h"

#include <gtest/gtest.h>

namespace talvora {
namespace {

TEST(SecretRedaction, MasksCredentialsAndLeavesOrdinaryLinesAlone) {
  // The mask can be wider than the secret: in rooms?token=abc&x=1 the plain x=1 goes too, while
  // the word after the space stays. A #fragment comes out as ?***. Long unbroken runs, such as the
  // hex digits after sha, are masked without a word like password or token before them.
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"https://dj:pw@rooms.example.org/x", "https://***@rooms.example.org/x"},
      {"redis://:pw@10.0.0.2:6379/0", "redis://***@10.0.0.2:6379/0"},
      {"GET https://h.example/rooms?token=abc&x=1 failed",
       "GET https://h.example/rooms?*** failed"},
      {"https://h.example/page#access=abc", "https://h.example/page?***"},
      {"control key=abc, next", "control key=***, next"},
      {"PASSWORD: hunter2", "PASSWORD: ***"},
      {"{\"password\": \"two words\"}", "{\"password\": ***}"},
      {"api_token='x y'", "api_token=***"},
      {"Authorization: Bearer abc.def", "Authorization: *** ***"},
      {"sent Bearer abc.def", "sent Bearer ***"},
      {"key RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3 ok", "key *** ok"},
      {"sha 0123456789abcdef0123456789abcdef01", "sha ***"},
      // Lines the program prints, unchanged.
      {"RX render: 'Altavoz ñ (USB)' abierto (WASAPI shared mode, buf=480frames)",
       "RX render: 'Altavoz ñ (USB)' abierto (WASAPI shared mode, buf=480frames)"},
      {"RT: SCHED_FIFO failed (Operation not permitted (os error 1)), fallback to nice -20",
       "RT: SCHED_FIFO failed (Operation not permitted (os error 1)), fallback to nice -20"},
      {"tx_error: Windows returned an error: Element not found. (0x80070490)",
       "tx_error: Windows returned an error: Element not found. (0x80070490)"},
      {"relay 203.0.113.5:40000", "relay 203.0.113.5:40000"},
  };
  // EXPECT lets the later cases run after a failure; the input in the message tells which one
  // failed.
  for (const auto& test : cases) EXPECT_EQ(redact_secrets(test.text), test.expected) << test.text;
}

}  // namespace
}  // namespace talvora
