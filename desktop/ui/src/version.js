// Set by the build from the same value the native side reports as app_version.
export const VERSION = __APP_VERSION__;
