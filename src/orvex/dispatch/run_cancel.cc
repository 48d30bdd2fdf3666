/*
 * Builds the wire message for a cancel order, defaulting an empty session id exactly as run
 * submission does, so both name one session.
 */
#include "orvex/dispatch/run_types.h"

namespace orvex::dispatch {

orvex::CancelRequest BuildCancelRunRequest(const CancelRunRequest& request) {
  orvex::CancelRequest msg;
  msg.set_run_id(request.RunID);
  msg.set_adapter(request.Adapter);
  msg.set_target(request.Target);
  msg.set_session_id(NormalizeSessionID(request.SessionID));
  msg.set_action(orvex::CANCEL_ACTION_CANCEL_RUN);
  return msg;
}

}  // namespace orvex::dispatch
