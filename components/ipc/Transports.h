// The ITransmit transports of the Transmit and Dispatch modules. Each call makes a new object
// that belongs to the caller (Release ends it, closing it first when open); null when out of
// memory.
//
// Transmit (codes with module 0x40):
//   mode 1: listens on the Transmit endpoint; every request of a front end goes to the callback;
//           Send goes to the front end that attached last.
//   mode 0: one connection to the worker's command endpoint, made in Open (IpcErrPeerAbsent
//           when the worker does not listen); Send goes to the worker.
// Dispatch (codes with module 0x50):
//   mode 1: listens on the Dispatch endpoint; the worker connects and attaches there; its
//           requests go to the callback and Send goes to it. Mode 0: IpcErrUnsupportedMode.
// A delivery's reply goes back with the callback's result; a failure result carries no bytes.
// Open, Close and Send in detail: IpcTransport.h.
#pragma once

#include "components/ipc/Endpoint.h"
#include "framework/ComponentInterfaces.h"

namespace kv::ipc {

// The transport that listens on the endpoint in mode 1 (a row of Transports.cpp); null for an
// endpoint that has none.
ITransmit* NewTransport(Endpoint endpoint);

// The makers the modules' factory rows name.
inline ITransmit* NewTransmitTransport() { return NewTransport(Endpoint::Transmit); }
inline ITransmit* NewDispatchTransport() { return NewTransport(Endpoint::Dispatch); }

}  // namespace kv::ipc
