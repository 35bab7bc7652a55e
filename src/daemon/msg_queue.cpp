/*
 * Keeps the queue behind a function-local static, so concurrent first calls still create just one.
 */
#include "daemon/msg_queue.h"

#include <utility>

namespace tavrin::daemon {

BoundedQueue<MsgSt>& MsgQueue() {
    static BoundedQueue<MsgSt>& queue = *new BoundedQueue<MsgSt>(kMsgQueueCapacity);
    return queue;
}

void SendMsg(MsgSt msg) { MsgQueue().Send(std::move(msg)); }

}  // namespace tavrin::daemon
