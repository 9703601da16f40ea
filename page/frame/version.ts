export const VERSION = 'v8.0 \u00b7 build 2026-10-04';

export function appVersionOf(version: string): string {
  const m = /v([0-9.]+)/.exec(version);
  return m ? m[1] : '0';
}

export function titleOf(version: string): string {
  return 'Kavelin ' + version.split(' ')[0];
}

export const APP_VERSION = appVersionOf(VERSION);
export const PAGE_TITLE = titleOf(VERSION);

export const PREROLL = 0.8;
export const XFADE = 0.6;
