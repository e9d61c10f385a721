import { NotBuiltYet } from "../ui/widgets";

export function OverviewScreen() {
  return <NotBuiltYet title="Overview" />;
}
