// The build puts `const BUILTIN_SERVER = '';` ahead of the bundle and the
// local server may write the online-server address into it. Outside that
// page (unit tests, a plain bundle) the name does not exist at all.
declare const BUILTIN_SERVER: string;

export function builtinServer(): string {
  return typeof BUILTIN_SERVER === 'string' ? BUILTIN_SERVER.trim() : '';
}
