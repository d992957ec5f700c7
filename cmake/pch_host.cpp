// The host of a shared precompiled header: compiled once so that other targets reuse it.
