#pragma once

// Everything the dispatch service offers its callers: the Service, run and
// tunnel submission, provider pools, node and edge commands, snapshots.
#include "orvex/dispatch/edge_wiring.h"
#include "orvex/dispatch/link_work.h"
#include "orvex/dispatch/model_queue.h"
#include "orvex/dispatch/node_command.h"
#include "orvex/dispatch/provider_pool.h"
#include "orvex/dispatch/provider_resolution.h"
#include "orvex/dispatch/provider_tunnel.h"
#include "orvex/dispatch/queue_reservation.h"
#include "orvex/dispatch/run_types.h"
#include "orvex/dispatch/service.h"
#include "orvex/dispatch/status_provider.h"
