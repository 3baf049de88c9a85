// Paths on the remote device, as text; Windows paths use "\", everything else "/".

export const separatorOf = (p: string): string => (p.includes('\\') ? '\\' : '/');

export function joinPath(folder: string, name: string): string {
  if (folder === '') return name;
  const sep = separatorOf(folder);
  return folder.endsWith(sep) ? folder + name : folder + sep + name;
}

export function parentPath(p: string): string {
  const sep = separatorOf(p);
  const parts = p.split(sep).filter((x) => x !== '');
  const posixRoot = sep === '/' && p.startsWith('/');
  if (parts.length <= 1) return posixRoot ? '/' : '';
  const head = parts.slice(0, -1).join(sep);
  if (sep === '\\') return head + '\\';
  return posixRoot ? '/' + head : head;
}

/** The top of the listing: nothing above it to go to. */
export const isRootPath = (p: string): boolean => p === '' || parentPath(p) === p;
