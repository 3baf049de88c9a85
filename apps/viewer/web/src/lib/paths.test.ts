import { describe, expect, it } from 'vitest';
import { isRootPath, joinPath, parentPath, separatorOf } from './paths';

describe('remote paths', () => {
  it('separator follows the path', () => {
    expect(separatorOf('C:\\Users')).toBe('\\');
    expect(separatorOf('/home')).toBe('/');
    expect(separatorOf('')).toBe('/');
  });

  it.each([
    ['', 'C:\\', 'C:\\'],
    ['C:\\', 'Users', 'C:\\Users'],
    ['C:\\Users', 'a.txt', 'C:\\Users\\a.txt'],
    ['/', 'home', '/home'],
    ['/home', 'a', '/home/a'],
  ])('join(%s, %s) = %s', (f, n, o) => expect(joinPath(f, n)).toBe(o));

  it.each([
    ['C:\\Users\\ana', 'C:\\Users\\'],
    ['C:\\Users', 'C:\\'],
    ['C:\\', ''],
    ['a/b', 'a'],
    ['/home/a', '/home'],
    ['/home', '/'],
    ['/', '/'],
    ['', ''],
  ])('parent(%s) = %s', (p, o) => expect(parentPath(p)).toBe(o));

  it('the root has nothing above it', () => {
    expect(isRootPath('')).toBe(true);
    expect(isRootPath('/')).toBe(true);
    expect(isRootPath('C:\\')).toBe(false);
  });
});
