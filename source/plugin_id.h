/* The plugin ID under which the command registers with the host: the one number by which a
 * host, the tests and the benchmarks find the command, so plain C for any of them to include. */
#ifndef CHROMARANK_PLUGIN_ID_H
#define CHROMARANK_PLUGIN_ID_H

#define CHROMARANK_PLUGIN_ID 1024944

#endif
