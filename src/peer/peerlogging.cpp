/*
 * Defines the category through which lcPeer messages are filtered, under halcyon.peer.
 */
#include "peer/peerlogging.h"

Q_LOGGING_CATEGORY(lcPeer, "halcyon.peer")
