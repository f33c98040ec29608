// Compiled once so that its precompiled Asio header can be reused by every target that includes Asio.
