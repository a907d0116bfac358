// Stand-in of the service mapping: a manager without listeners or channels.
// A mapping cannot be started yet (no listener: TP_ERR_NOMEM); the rest has
// nothing to do.
#include <stdlib.h>
#include <sys/uio.h>

#include "ikcp_env.h"
#include "pidpool.h"
#include "svm_seam.h"
#include "tp_errors.h"

extern "C" {

// Creates and frees the service managers, while mappings and channels get fixed answers. The
// manager starts zeroed, so funnel is null until the creator sets it, and it holds a reference on
// the peer id; without that reference the block is freed and null returned. svm_delete_dst_addr
// ends its life, and the pointer must not be used after that.
svm_t *svm_create_new(const char *remote_peerid, int role, svm_action_cb action_cb, svm_chan_cb canread_cb,
                      svm_chan_cb canwrite_cb, void *user_data) {
  auto *svm = static_cast<svm_t *>(calloc(1, sizeof(svm_t)));
  if (!svm) return nullptr;
  svm->remote_peerid = qvp_pid_ref(remote_peerid);
  if (!svm->remote_peerid) {
    free(svm);
    return nullptr;
  }
  svm->role = role;
  svm->action_cb = action_cb;
  svm->canread_cb = canread_cb;
  svm->canwrite_cb = canwrite_cb;
  svm->user_data = user_data;
  return svm;
}

int svmap_start(svm_t *, uint32_t, int, uint32_t, int, int, int *) { return TP_ERR_NOMEM; }
int svfwd_start(svm_t *) { return 0; }

int svm_delete_dst_addr(svm_t *svm, uint32_t dst_ip, int dst_port, uint32_t, int local_port) {
  if (svm && local_port == 0 && (dst_port == 0 || dst_ip == 0)) {
    qvp_pid_unref(svm->remote_peerid);
    free(svm);
  }
  return 0;
}

int svm_stop_channels(svm_t *) { return 0; }
int svm_pause_channels(void *) { return 0; }
int svm_resume_channels(void *) { return 0; }
const mchan_t *svm_cur_chanid(void *) { return nullptr; }
// Claims the full length as taken, so a caller sees no short write although the data goes nowhere.
int svm_writev(void *, const mchan_t *, const struct iovec *, int, int len) { return len; }
int svm_open(void *, const mchan_t *, const struct iovec *, int, int) { return 0; }
int svm_close(void *, const mchan_t *, const struct iovec *, int, int) { return 0; }
void svm_recv_meta_SvbChannelEvent(void *, void *, void *, int) {}
int svm_readv(void *, const mchan_t *, void *, struct iovec *, int) { return -1; }

int yk_server_info_array_deep_copy(svm_t *, server_info_t **out, int *count) {
  *out = nullptr;
  *count = 0;
  return 0;
}
void yk_server_info_array_free(server_info_t *array, int) { free(array); }

}  // extern "C"
