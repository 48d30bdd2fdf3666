#pragma once

#include "orvex/edge/http_server.h"

// The status page served at "/": one static HTML document with its script,
// which polls /v1/nodes every few seconds and draws every configured node
// (connected, or offline with since when and its last disconnect) and the
// connected nodes' providers with load bars. No build step, no outside resources.
namespace orvex::edge {

const char* StatusPageHTML();

// The headers the page is served with: a Content-Security-Policy that lets
// only the page's own inline script and style run (named by their SHA-256)
// and its script fetch from this origin, and no framing, sniffing or
// referrer. Built once; safe from any thread.
const HeaderList& StatusPageHeaders();

}  // namespace orvex::edge
