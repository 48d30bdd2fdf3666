#pragma once

// The status page served at "/": one static HTML document with its script,
// which polls /v1/nodes every few seconds and draws every configured node
// (connected, or offline with since when and its last disconnect) and the
// connected nodes' providers with load bars. No build step, no outside resources.
namespace orvex::edge {

const char* StatusPageHTML();

}  // namespace orvex::edge
