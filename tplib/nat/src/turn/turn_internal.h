#pragma once
// Seams of the TURN handle for its tests. Worker thread only.
#include <stdint.h>

extern "C" {

#define TURN_ANSWER_MAX 512
// The reader of the relay's answer to the ConnectionBind request: bytes of
// the stream are appended to buf (fill), as many as turn_answer_want asks
// for, then turn_answer_step decides.
typedef struct turn_answer_s {
  uint8_t tid[12];  // the request's transaction id
  uint8_t buf[TURN_ANSWER_MAX];
  uint32_t fill;
} turn_answer_t;

enum {
  TURN_ANS_MORE = 0,        // more bytes wanted
  TURN_ANS_BOUND = 1,       // a success response with our transaction id
  TURN_ANS_REFUSED = 2,     // an error response with our id: *errcode
  TURN_ANS_DROPPED = 3,     // a message of another method, dropped
  TURN_ANS_UNEXPECTED = 4,  // a ConnectionBind request or another id, dropped (*msg_class)
  TURN_ANS_TOO_LARGE = -1,  // a header announcing more than TURN_ANSWER_MAX bytes
  TURN_ANS_UNDECODABLE = -2,
};
// The bytes buf should hold before the next step (at most TURN_ANSWER_MAX).
uint32_t turn_answer_want(const turn_answer_t *a);
// Decides on the bytes held; a whole message is taken out of buf (the bytes
// after it stay).
int turn_answer_step(turn_answer_t *a, uint32_t *errcode, uint16_t *msg_class);

}  // extern "C"
