#pragma once

// The status page served at "/": one static HTML document with its script,
// which polls /v1/nodes every few seconds and draws the nodes and their
// providers with load bars. No build step, no outside resources.
namespace orvex::edge {

const char* StatusPageHTML();

}  // namespace orvex::edge
